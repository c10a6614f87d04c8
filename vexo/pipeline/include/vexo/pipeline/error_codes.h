#pragma once
// The error codes of the depot road in Status.error_code (state UPDATER_ERROR), beside the update
// check's 600 to 703 and the download statuses 1 to 11. Each leaves the depot REQUESTED, so it is
// fetched again by the next request processing.

namespace vexo::pipeline::error_code {

// No signature of the depot verified with its build's key (or no key is configured).
constexpr int signature_rejected = 800;
// The signature file could not be downloaded, five times over.
constexpr int signature_unavailable = 801;
// The verified capsule could not be unpacked (damaged, or an entry outside the depot's folder).
constexpr int capsule_refused = 802;
// The plain depot could not be decrypted, or its SHA-256 does not match its mac.
constexpr int depot_unusable = 803;

}  // namespace vexo::pipeline::error_code
