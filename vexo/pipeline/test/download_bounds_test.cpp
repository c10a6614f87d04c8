// The bounds of the pipeline's downloads: a depot's size bound holds what xz and xdelta3 make of
// data they cannot shrink (and no more than the declared size for the plain form), the time bound
// follows the floor rate, and the service's settings set them, values out of range keeping the
// defaults.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "fixture.h"
#include "vexo/pipeline/download_bounds.h"
#include "vexo/settings/settings.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::test::RunCommand;
using ostrel::util::test::TempDir;
using ostrel::util::test::WriteBytes;

TEST(DownloadBounds, EachFormHoldsWhatTheToolsMakeOfDataTheyCannotShrink) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{100}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string plain = vcdiff::test::random_bytes(size, 7);
    const std::string unrelated = vcdiff::test::random_bytes(size, 8);
    WriteBytes(dir / "p", plain);
    for (const char* flags : {"-6", "--check=sha256 --block-size=4096", "--format=xz --lzma2=dict=4KiB"}) {
      const auto made = RunCommand(std::string("xz -c ") + flags + " " + (dir / "p"));
      ASSERT_EQ(made.status, 0) << flags;
      EXPECT_LE(static_cast<std::int64_t>(made.out.size()), depot_size_bound(depot_form::xz, size, false)) << flags;
    }
    for (const char* flags : {"-S lzma", "-S none -W 16384"}) {
      const std::string delta = vcdiff::test::xdelta3_encode(dir, flags, &unrelated, plain);
      EXPECT_LE(static_cast<std::int64_t>(delta.size()), depot_size_bound(depot_form::delta, size, false)) << flags;
    }
    EXPECT_EQ(depot_size_bound(depot_form::plain, plain.size(), false), static_cast<std::int64_t>(size));
    for (const depot_form form : {depot_form::plain, depot_form::xz, depot_form::delta}) {
      EXPECT_EQ(depot_size_bound(form, size, true), depot_size_bound(form, size, false) + 16) << "the GCM tag";
    }
  }
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  for (const depot_form form : {depot_form::plain, depot_form::xz, depot_form::delta}) {
    EXPECT_EQ(depot_size_bound(form, std::numeric_limits<std::uint64_t>::max(), true), most);
    EXPECT_EQ(depot_size_bound(form, static_cast<std::uint64_t>(most), false), most);
  }
}

TEST(DownloadBounds, TheSettingsSetThemAndValuesOutOfRangeKeepTheDefaults) {
  const download_bounds defaults;
  EXPECT_EQ(defaults.floor_rate, 4096);
  EXPECT_EQ(defaults.allowance_s, 900);
  EXPECT_EQ(defaults.depot_retries, 10);
  EXPECT_EQ(defaults.reserve_bytes, 64 << 20);
  const struct {
    const char* stored;
    download_bounds expected;
  } cases[] = {
      {"{}", defaults},
      {R"({"downloadFloorRate": 100, "downloadTimeAllowance": 2, "depotDownloadRetries": 0,
           "downloadDiskReserve": 0})",
       {100, 2, 0, 0}},
      {R"({"downloadDiskReserve": 9223372036854775807})", {4096, 900, 10, std::numeric_limits<std::int64_t>::max()}},
      {R"({"downloadFloorRate": 0, "downloadTimeAllowance": -5, "depotDownloadRetries": -1,
           "downloadDiskReserve": -1})",
       defaults},
      {R"({"downloadFloorRate": "fast", "downloadTimeAllowance": 1.5, "depotDownloadRetries": 4294967296,
           "downloadDiskReserve": "all"})",
       defaults},
  };
  ostrel::util::test::TempFolder machine;  // where the store finds no older settings to take over
  settings::create(nullptr);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.stored);
    settings::current()->clear();
    settings::current()->set_all(nlohmann::json::parse(each.stored));
    const download_bounds read = download_bounds::from_settings();
    EXPECT_EQ(read.floor_rate, each.expected.floor_rate);
    EXPECT_EQ(read.allowance_s, each.expected.allowance_s);
    EXPECT_EQ(read.depot_retries, each.expected.depot_retries);
    EXPECT_EQ(read.reserve_bytes, each.expected.reserve_bytes);
  }
  settings::destroy();
  EXPECT_EQ(download_bounds::from_settings().floor_rate, defaults.floor_rate) << "no store: the defaults";
}

TEST(DownloadBounds, TheTimeIsTheAllowanceAndTheBytesAtTheFloorRateUpToADay) {
  const download_bounds bounds{4096, 900, 10};
  const std::int64_t day = 86400;
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t bytes;
    std::int64_t seconds;
  } cases[] = {{0, 900},
               {1, 901},
               {4096, 901},
               {4097, 902},
               {300854, 974},
               {(day - 900) * 4096, day},
               {(day - 900) * 4096 + 1, day},
               {std::int64_t{1} << 50, day},
               {most, day}};
  for (const auto& each : cases) {
    const downloader::transfer_limits limits = bounds.limits_for(each.bytes);
    EXPECT_EQ(limits.max_bytes, each.bytes);
    EXPECT_EQ(limits.max_duration_ms, each.seconds * 1000) << each.bytes;
    EXPECT_EQ(limits.reserve_bytes, -1) << "descriptions and signatures are read into memory";
  }
  EXPECT_EQ((download_bounds{1, most, 10}.limits_for(most).max_duration_ms), day * 1000) << "saturates, then the day";
}

// Beside the reserve, a depot needs room for its form and its decoded copy: the plain and xz forms
// for their bound before they are asked for, a delta (whose bound, twice the size, lies far above
// what a delta mostly is) for the length the host declares, or its bytes as they come.
TEST(DownloadBounds, ADepotNeedsItsFormsRoomAndItsDeclaredSizeBesideTheReserve) {
  const download_bounds bounds{4096, 900, 10, 5000};
  const std::uint64_t size = 1 << 20;
  const struct {
    depot_form form;
    bool room_from_length;
  } cases[] = {{depot_form::plain, false}, {depot_form::xz, false}, {depot_form::delta, true}};
  for (const auto& each : cases) {
    SCOPED_TRACE(static_cast<int>(each.form));
    const downloader::transfer_limits limits = bounds.depot_limits(each.form, size, true);
    EXPECT_EQ(limits.max_bytes, depot_size_bound(each.form, size, true));
    EXPECT_EQ(limits.max_duration_ms, bounds.limits_for(limits.max_bytes).max_duration_ms);
    EXPECT_EQ(limits.reserve_bytes, 5000);
    EXPECT_EQ(limits.room_after_bytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(limits.room_from_length, each.room_from_length);
  }
  const downloader::transfer_limits largest =
      bounds.depot_limits(depot_form::plain, std::numeric_limits<std::uint64_t>::max(), false);
  EXPECT_EQ(largest.room_after_bytes, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vexo::pipeline
