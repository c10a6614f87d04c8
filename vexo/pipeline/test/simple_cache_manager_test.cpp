// The depot cache on its folder: adding, finding with renewed age, removing only its own
// files, pruning by age and refusing while streams are open, and keys that are not macs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <sstream>
#include <thread>

#include "FileTestUtil.h"
#include "pipeline_log.h"
#include "vexo/pipeline/simple_cache_manager.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::Exists;
using ostrel::util::test::NamesIn;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;

// Builds a 64-character key from one repeated digit. 'a' to 'f' and '1' give keys the cache
// accepts, while mac('g') has the right length but a letter outside the hex digits.
std::string mac(char digit) { return std::string(64, digit); }

// Moves both file times into the past. ASSERT_EQ leaves only this helper when it fails, so the
// calling test records the failure and carries on.
void set_age(const std::string& path, std::int64_t seconds) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(seconds);
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// Uses EXPECT_EQ because a fatal assertion cannot stand in a function that returns a value.
std::time_t age_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return std::time(nullptr) - info.st_mtime;
}

std::string read_stream(std::istream& stream) {
  std::ostringstream out;
  out << stream.rdbuf();
  return out.str();
}

class SimpleCacheManager : public ::testing::Test {
 protected:
  std::string entry(char digit) const { return dir_ / ("cache/" + mac(digit)); }
  bool add(char digit, const std::string& content) {
    std::istringstream stream(content);
    return cache_->add(mac(digit), stream);
  }

  // dir_ must stay declared ahead of cache_: the initializer of cache_ reads it, and members are
  // destroyed in reverse, so the manager goes before the folder.
  TempFolder dir_;
  std::shared_ptr<simple_cache_manager> cache_ = simple_cache_manager::create(dir_ / "cache", false);
};

TEST_F(SimpleCacheManager, AddsOnceAndFindsWithRenewedAge) {
  test::pipeline_log log;
  ASSERT_TRUE(add('a', "depot bytes"));
  // A second add under the same key returns false and leaves the first content in place.
  EXPECT_FALSE(add('a', "other bytes"));
  EXPECT_EQ(ReadBytes(entry('a')), "depot bytes");
  EXPECT_TRUE(log.contains(LoggerMgr::Info, "Cache entry " + mac('a') + " already exists, not overwriting.\n"));
  EXPECT_EQ(NamesIn(dir_ / "cache"), std::set<std::string>{mac('a')}) << "no temporary file left";

  // Six days are 518400 s, still under the limit of 604800 s. find() has to bring the modification
  // time back to now; the check further down allows 2 s for whole-second clocks.
  set_age(entry('a'), 6 * 86400);
  const std::unique_ptr<std::istream> found = cache_->find(mac('a'));
  ASSERT_TRUE(found);
  EXPECT_EQ(read_stream(*found), "depot bytes");
  EXPECT_LE(age_of(entry('a')), 2);

  EXPECT_FALSE(cache_->find(mac('b')));
  EXPECT_TRUE(log.contains(LoggerMgr::Info, "Entry " + mac('b') + " doesn't exist in local cache.\n"));
}

TEST_F(SimpleCacheManager, PrunesByAgeOnlyWhenNoStreamIsOpen) {
  ASSERT_TRUE(add('a', "old"));
  ASSERT_TRUE(add('b', "young"));
  ASSERT_EQ(::mkdir((dir_ / "cache/sub").c_str(), 0700), 0);
  WriteBytes(dir_ / "cache/sub/f", "old in a subfolder");
  // The two ages lie one second either side of the 604800 s limit, so 'a' is due for removal and
  // 'b' is not.
  set_age(entry('a'), 604801);
  set_age(entry('b'), 604799);
  set_age(dir_ / "cache/sub/f", 700000);

  test::pipeline_log log;
  {
    // The stream lives to the end of this block and blocks pruning of the whole cache, not just of
    // 'b': the overdue 'a' stays too. prune() waits at least 450 ms for it before giving up.
    const std::unique_ptr<std::istream> open = cache_->find(mac('b'));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(cache_->prune());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    EXPECT_TRUE(Exists(entry('a')));
    EXPECT_TRUE(log.contains(LoggerMgr::Warning, "Files from the cache are still in use, cannot prune.\n"));
  }
  // The find() above renewed the age of 'b', so it is put back to just under the limit. Without
  // this its survival would say nothing about where the limit lies.
  set_age(entry('b'), 604799);
  EXPECT_TRUE(cache_->prune());
  EXPECT_FALSE(Exists(entry('a')));
  EXPECT_TRUE(Exists(entry('b')));
  EXPECT_FALSE(Exists(dir_ / "cache/sub/f"));
  EXPECT_TRUE(Exists(dir_ / "cache/sub")) << "folders stay";
}

// A stream that outlives its manager changes nothing when it goes.
TEST_F(SimpleCacheManager, StreamsMayOutliveTheManager) {
  ASSERT_TRUE(add('c', "kept"));
  std::unique_ptr<std::istream> found = cache_->find(mac('c'));
  // Drops the fixture's reference while the stream is open; reading and then destroying the stream
  // must both still work.
  cache_.reset();
  EXPECT_EQ(read_stream(*found), "kept");
  found.reset();
}

TEST_F(SimpleCacheManager, OneHourFlagShortensTheMaximumAge) {
  // A second manager on the same folder prunes what the first one added, so pruning goes by the
  // files found there and not by a record of its own adds.
  const auto short_cache = simple_cache_manager::create(dir_ / "cache", true);
  EXPECT_EQ(short_cache->maximum_age(), 3600);
  EXPECT_EQ(cache_->maximum_age(), 604800);
  ASSERT_TRUE(add('a', "a"));
  ASSERT_TRUE(add('b', "b"));
  // Two seconds of margin on each side of 3600 keep the result steady when the clock ticks between
  // setting the age and pruning.
  set_age(entry('a'), 3602);
  set_age(entry('b'), 3598);
  EXPECT_TRUE(short_cache->prune());
  EXPECT_FALSE(Exists(entry('a')));
  EXPECT_TRUE(Exists(entry('b')));
}

// Keys become paths only when they are macs; only the cache's own regular files are removed.
TEST_F(SimpleCacheManager, RefusesForeignKeysAndRemovesOnlyItsFiles) {
  test::pipeline_log log;
  WriteBytes(dir_ / "outside", "not the cache's");
  // The last key is 63 letters and a slash, so it passes a length check and fails only on its
  // characters; mac('a') + "0" is the reverse, 65 valid digits.
  for (const std::string& key : {std::string(""), std::string(".."), std::string("../outside"), mac('a') + "0",
                                mac('g'), std::string("/etc/passwd"), mac('a').substr(1) + "/"}) {
    std::istringstream stream("x");
    EXPECT_FALSE(cache_->add(key, stream)) << key;
    EXPECT_FALSE(cache_->find(key)) << key;
    EXPECT_FALSE(cache_->remove(key)) << key;
  }
  EXPECT_EQ(ReadBytes(dir_ / "outside"), "not the cache's");
  EXPECT_TRUE(Exists(dir_ / "cache"));

  // A folder under a well-formed key gets past the key check, so the refusal has to come from the
  // file type. find() logs this as an error, unlike a plain miss.
  ASSERT_EQ(::mkdir(entry('d').c_str(), 0700), 0);
  WriteBytes(entry('d') + "/inner", "kept");
  EXPECT_FALSE(cache_->remove(mac('d')));
  EXPECT_TRUE(Exists(entry('d') + "/inner"));
  EXPECT_FALSE(cache_->find(mac('d')));
  EXPECT_FALSE(log.messages(LoggerMgr::Error).empty());
  // rfind with position 0 matches only at the start, which leaves the reason at the end of the
  // message open.
  EXPECT_EQ(log.messages(LoggerMgr::Error).back().rfind("Cannot retrieve entry " + mac('d') + " from local cache: ", 0),
            0u);

  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), entry('e').c_str()), 0);
  EXPECT_FALSE(cache_->remove(mac('e')));
  EXPECT_FALSE(cache_->find(mac('e')));
  // Ten days make the link's target overdue, so a prune that followed the link would delete it.
  set_age(dir_ / "outside", 10 * 86400);
  EXPECT_TRUE(cache_->prune());
  EXPECT_TRUE(Exists(dir_ / "outside")) << "a link is not followed";

  ASSERT_TRUE(add('f', "f"));
  EXPECT_TRUE(cache_->remove(mac('f')));
  EXPECT_FALSE(Exists(entry('f')));
  // Removing a missing but well-formed key succeeds, whereas malformed keys, folders and links
  // give false.
  EXPECT_TRUE(cache_->remove(mac('f'))) << "an absent key is removed already";
  EXPECT_TRUE(log.contains(LoggerMgr::Debug, "Manually removed file " + entry('f') + " from local cache.\n"))
      << ::testing::PrintToString(log.messages(LoggerMgr::Debug));
}

TEST_F(SimpleCacheManager, FailedWritesAreReported) {
  std::istringstream broken("lost");
  // The stream still holds text but is already bad, so add() must fail and leave neither an entry
  // nor a partial file.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(cache_->add(mac('a'), broken));
  EXPECT_FALSE(Exists(entry('a')));
  EXPECT_EQ(NamesIn(dir_ / "cache"), std::set<std::string>{});
}

TEST_F(SimpleCacheManager, ConcurrentUseKeepsEntriesWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      // Each thread writes its own letter, 100000 + t times, under one shared key. A blend of two
      // writers would show a second letter, and a file cut below 100000 characters would fail the
      // size check.
      const std::string content(100000 + t, static_cast<char>('a' + t));
      for (int round = 0; round < 20; ++round) {
        std::istringstream stream(content);
        cache_->add(mac('1'), stream);
        // A null result is no failure here, as another thread may have just removed the entry.
        if (const auto found = cache_->find(mac('1'))) {
          const std::string read = read_stream(*found);
          EXPECT_TRUE(read.size() >= 100000 && read.find_first_not_of(read[0]) == std::string::npos);
        }
        // Rounds 4, 9, 14 and 19 remove the entry, so later adds really write again instead of
        // finding the key taken.
        if (round % 5 == 4) cache_->remove(mac('1'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace vexo::pipeline
