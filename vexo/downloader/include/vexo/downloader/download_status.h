#pragma once
// The final and retry codes of a download run (plain integers, passed to the job's callbacks).

namespace vexo::downloader::download_status {

constexpr int ok = 200;
constexpr int failed = 1;             // retried; final for a cancelled run
constexpr int init_failed = 2;        // retried; final when no transfer handle could be made
constexpr int connect_failed = 3;     // retried
constexpr int partial_file = 4;       // retried
constexpr int write_failed = 5;       // final at once
constexpr int timed_out = 6;          // retried
constexpr int retries_exhausted = 7;  // final
constexpr int not_found = 8;          // final: HTTP 404
constexpr int forbidden = 9;          // final: HTTP 403
constexpr int too_large = 10;         // final: the body would pass the job's size bound
constexpr int too_slow = 11;          // final: the run lasted past the job's time bound

}  // namespace vexo::downloader::download_status
