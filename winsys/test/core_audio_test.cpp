/*
 * Drives the audio calls along their whole path, from the enumerator through collections and
 * devices to property stores, over a JSON device file in a machine root of its own. A store holds
 * its writes until commit, so tests check the device through a newly opened store, and check the
 * attempts through the journal. The journal and the injected failures are shared by the whole
 * process, and the fixture clears both after each test. A thread must enter COM before it can make
 * an enumerator.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_audio_test_devices.h"
#include "scoped_machine_root.h"
#include "winsys/com.h"
#include "winsys/core_audio_device.h"
#include "winsys/core_audio_device_collection.h"
#include "winsys/core_audio_device_enumerator.h"
#include "winsys/core_audio_device_file.h"
#include "winsys/core_audio_journal.h"
#include "winsys/core_audio_property_store.h"

namespace {

using winsys::core_audio_call;
using winsys::core_audio_operation;
using winsys::hresult;
using winsys::prop_variant;
using winsys::property_key;
using winsys::store_access;
using winsys_test::disabled_microphone_id;
using winsys_test::headset_id;
using winsys_test::microphone_id;
using winsys_test::speakers_id;

// These keys are parsed before main runs and dereferenced unchecked, so their texts must be valid
// property keys.
const property_key voice_enabled = *winsys::parse_property_key(
    "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},100");
const property_key voice_balance = *winsys::parse_property_key(
    "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},101");
const property_key second_voice_volume = *winsys::parse_property_key(
    "{b4d50347-1450-477f-b173-56b14770589a},3");
const property_key eq_notice = *winsys::parse_property_key(
    "{4c4338da-9899-4709-a311-ab9cac0ea7b6},100");

// A file that cannot be opened reads as an empty text, which the comparisons in the tests then
// report.
std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces the whole file. The folders are made first because a stream does not create them, and
// the temporary stream closes at the end of its statement, so the next call finds the full text.
void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Each case has its own machine with the test devices, and enters COM on its thread.
class CoreAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK rather than S_FALSE also shows that no entry was left over on this thread from an
    // earlier test.
    ASSERT_EQ(winsys::co_initialize_ex(nullptr, winsys::COINIT_MULTITHREADED), winsys::S_OK);
    write_text(winsys::core_audio_device_file(), winsys_test::test_devices);
    winsys::clear_core_audio_journal();
  }
  void TearDown() override {
    winsys::co_uninitialize();
    // Done here and not in the tests, so that a test stopped by a failed assertion does not pass
    // its injected failures on.
    winsys::clear_core_audio_failures();
    winsys::clear_core_audio_journal();
  }

  // Returns null after recording a failure, because the ASSERT macros cannot be used in a function
  // that returns a value. Callers check the pointer before they use it.
  static std::unique_ptr<winsys::audio_device_enumerator> enumerator() {
    std::unique_ptr<winsys::audio_device_enumerator> made;
    EXPECT_EQ(winsys::create_device_enumerator(made), winsys::S_OK);
    return made;
  }

  // Goes from a new enumerator to the store in one step. The enumerator and the device are
  // destroyed on return, so this relies on a store outliving both. Null means that a step failed
  // and has been recorded.
  static std::unique_ptr<winsys::property_store> open(std::u16string_view id, store_access access) {
    std::unique_ptr<winsys::audio_device> device;
    std::unique_ptr<winsys::property_store> store;
    const auto made = enumerator();
    if (made == nullptr) return store;
    EXPECT_EQ(made->get_device(id, device), winsys::S_OK);
    if (device != nullptr) {
      EXPECT_EQ(device->open_property_store(access, store), winsys::S_OK);
    }
    return store;
  }

  // What a store opened now reads for the key.
  static prop_variant device_value(std::u16string_view id, const property_key& key) {
    prop_variant value;
    const auto store = open(id, store_access::read);
    if (store != nullptr) {
      EXPECT_EQ(store->get_value(key, value), winsys::S_OK);
    }
    return value;
  }

  // Keeps the collection's order, so comparing the result also checks the order of the devices.
  static std::vector<std::u16string> ids(const winsys::audio_device_collection& collection) {
    std::vector<std::u16string> found;
    std::uint32_t count = 0;
    EXPECT_EQ(collection.get_count(count), winsys::S_OK);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::unique_ptr<winsys::audio_device> device;
      std::u16string id;
      EXPECT_EQ(collection.item(i, device), winsys::S_OK);
      EXPECT_EQ(device->get_id(id), winsys::S_OK);
      found.push_back(id);
    }
    return found;
  }

  // As a member it exists before SetUp writes the device file and lasts until after TearDown.
  winsys_test::scoped_machine_root root;
};

TEST_F(CoreAudioTest, EnumeratorNeedsComAndAValidDeviceFile) {
  std::unique_ptr<winsys::audio_device_enumerator> made;
  // The fixture entered COM on the test's own thread, which does not help this new one.
  std::thread([&] {
    EXPECT_EQ(winsys::create_device_enumerator(made), winsys::CO_E_NOTINITIALIZED);
  }).join();
  EXPECT_EQ(made, nullptr);

  // A machine without a device file has no devices.
  std::filesystem::remove(winsys::core_audio_device_file());
  made = enumerator();
  ASSERT_NE(made, nullptr);
  std::unique_ptr<winsys::audio_device_collection> all;
  ASSERT_EQ(made->enum_audio_endpoints(winsys::data_flow::all, winsys::DEVICE_STATEMASK_ALL, all),
            winsys::S_OK);
  EXPECT_TRUE(ids(*all).empty());

  write_text(winsys::core_audio_device_file(), R"({"devices": [{"id": "x", "flow": "render"}]})");
  // The id "x" is no endpoint id, so the whole file is refused with Win32 error 13,
  // ERROR_INVALID_DATA.
  EXPECT_EQ(winsys::create_device_enumerator(made), winsys::hresult_from_win32(13));
  // The pointer held the enumerator made above, so null shows that a failed call clears its
  // output.
  EXPECT_EQ(made, nullptr);
}

TEST_F(CoreAudioTest, EnumerationKeepsTheDevicesOfTheFlowAndStates) {
  const auto made = enumerator();
  ASSERT_NE(made, nullptr);
  struct Case {
    winsys::data_flow flow;
    std::uint32_t mask;
    std::vector<std::u16string> ids;
  };
  // A device must match both the flow and one of the states in the mask. A mask of 0 is valid and
  // simply matches nothing, unlike the unknown bit 0x10 further down, which is an error.
  const Case cases[] = {
      {winsys::data_flow::all, winsys::DEVICE_STATE_ACTIVE, {headset_id, microphone_id}},
      {winsys::data_flow::render, winsys::DEVICE_STATE_ACTIVE, {headset_id}},
      {winsys::data_flow::capture, winsys::DEVICE_STATE_ACTIVE, {microphone_id}},
      {winsys::data_flow::capture, winsys::DEVICE_STATEMASK_ALL,
       {microphone_id, disabled_microphone_id}},
      {winsys::data_flow::all, winsys::DEVICE_STATE_DISABLED | winsys::DEVICE_STATE_UNPLUGGED,
       {disabled_microphone_id, speakers_id}},
      {winsys::data_flow::all, winsys::DEVICE_STATE_NOTPRESENT, {}},
      {winsys::data_flow::all, 0, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<winsys::audio_device_collection> collection;
    ASSERT_EQ(made->enum_audio_endpoints(c.flow, c.mask, collection), winsys::S_OK);
    EXPECT_EQ(ids(*collection), c.ids) << static_cast<int>(c.flow) << " " << c.mask;
    std::unique_ptr<winsys::audio_device> past_end;
    // The count is the first index past the end; for an empty collection that is index 0.
    EXPECT_EQ(collection->item(static_cast<std::uint32_t>(c.ids.size()), past_end),
              winsys::E_INVALIDARG);
  }
  std::unique_ptr<winsys::audio_device_collection> collection;
  EXPECT_EQ(made->enum_audio_endpoints(static_cast<winsys::data_flow>(3),
                                       winsys::DEVICE_STATE_ACTIVE, collection),
            winsys::E_INVALIDARG);
  EXPECT_EQ(made->enum_audio_endpoints(winsys::data_flow::all, 0x10, collection),
            winsys::E_INVALIDARG);
  // Neither refused call has handed out a collection.
  EXPECT_EQ(collection, nullptr);
}

TEST_F(CoreAudioTest, DevicesAreFoundByIdInAnyState) {
  const auto made = enumerator();
  ASSERT_NE(made, nullptr);
  struct Case {
    std::u16string wanted;
    std::u16string found;  // empty: none
  };
  // The state plays no part in a lookup by id, and neither does letter case. The upper-case id
  // returns the microphone with its id as the file spells it. A changed last digit, a trailing
  // character and an empty id find nothing.
  const Case cases[] = {
      {headset_id, headset_id},
      {disabled_microphone_id, disabled_microphone_id},
      {speakers_id, speakers_id},
      {u"{0.0.1.00000000}.{2B6E9D10-71C4-4F38-A5E2-0C9D8B7A6F51}", microphone_id},
      {u"{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f52}", u""},
      {u"{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}x", u""},
      {u"", u""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<winsys::audio_device> device;
    if (c.found.empty()) {
      EXPECT_EQ(made->get_device(c.wanted, device), winsys::E_NOTFOUND);
      EXPECT_EQ(device, nullptr);
      continue;
    }
    ASSERT_EQ(made->get_device(c.wanted, device), winsys::S_OK);
    std::u16string id;
    EXPECT_EQ(device->get_id(id), winsys::S_OK);
    EXPECT_EQ(id, c.found);
  }
  // What the enumerator hands out outlives it.
  std::unique_ptr<winsys::audio_device> device;
  // The enumerator is a temporary and is gone once this statement ends.
  ASSERT_EQ(enumerator()->get_device(headset_id, device), winsys::S_OK);
  std::unique_ptr<winsys::property_store> store;
  ASSERT_EQ(device->open_property_store(store_access::read, store), winsys::S_OK);
  // The store must go on working without its device as well.
  device.reset();
  prop_variant guid;
  EXPECT_EQ(store->get_value(winsys::PKEY_AudioEndpoint_GUID, guid), winsys::S_OK);
  EXPECT_EQ(guid, prop_variant{u"{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}"});
}

TEST_F(CoreAudioTest, StoresKeepToTheirAccessMode) {
  const auto reader = open(microphone_id, store_access::read);
  ASSERT_NE(reader, nullptr);
  prop_variant value;
  EXPECT_EQ(reader->get_value(voice_enabled, value), winsys::S_OK);
  EXPECT_EQ(value, prop_variant{std::int32_t{1}});
  EXPECT_EQ(reader->get_value(second_voice_volume, value), winsys::S_OK);
  EXPECT_EQ(value, prop_variant{});  // no such value: empty, not a failure
  // A store opened for reading refuses the write at once, not just at the commit.
  EXPECT_EQ(reader->set_value(voice_enabled, std::int32_t{0}), winsys::STG_E_ACCESSDENIED);
  EXPECT_EQ(reader->commit(), winsys::STG_E_ACCESSDENIED);
  // Reads again to show that the refused value was not kept as a pending write.
  EXPECT_EQ(reader->get_value(voice_enabled, value), winsys::S_OK);
  EXPECT_EQ(value, prop_variant{std::int32_t{1}});

  const auto writer = open(microphone_id, store_access::write);
  ASSERT_NE(writer, nullptr);
  // A store opened for writing cannot read, so the outcome is checked through a separate store
  // below.
  EXPECT_EQ(writer->get_value(voice_enabled, value), winsys::STG_E_ACCESSDENIED);
  EXPECT_EQ(writer->set_value(voice_enabled, std::int32_t{0}), winsys::S_OK);
  EXPECT_EQ(writer->commit(), winsys::S_OK);
  EXPECT_EQ(device_value(microphone_id, voice_enabled), prop_variant{std::int32_t{0}});

  std::unique_ptr<winsys::audio_device> device;
  std::unique_ptr<winsys::property_store> store;
  ASSERT_EQ(enumerator()->get_device(microphone_id, device), winsys::S_OK);
  // The value 3 is no access mode, and the refused call leaves the store null.
  EXPECT_EQ(device->open_property_store(static_cast<store_access>(3), store), winsys::E_INVALIDARG);
  EXPECT_EQ(store, nullptr);

  // Refused writes are journaled too, so a test sees what was tried.
  const auto journal = winsys::core_audio_journal();
  // Two entries come from the reader and two from the writer. The reads and the refused opening
  // left none.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].result, winsys::STG_E_ACCESSDENIED);
  EXPECT_EQ(journal[1].operation, core_audio_operation::commit);
  EXPECT_EQ(journal[1].result, winsys::STG_E_ACCESSDENIED);
  EXPECT_EQ(journal[2].result, winsys::S_OK);
  EXPECT_EQ(journal[3].result, winsys::S_OK);
}

TEST_F(CoreAudioTest, WritesReachTheDeviceOnlyWhenCommitted) {
  const auto store = open(microphone_id, store_access::read_write);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->set_value(voice_balance, 0.75f), winsys::S_OK);
  EXPECT_EQ(store->set_value(voice_enabled, prop_variant{}), winsys::S_OK);  // removes it
  prop_variant value;
  // A store's own reads see its pending writes, including a removal, before anything is committed.
  EXPECT_EQ(store->get_value(voice_balance, value), winsys::S_OK);
  EXPECT_EQ(value, prop_variant{0.75f});
  EXPECT_EQ(store->get_value(voice_enabled, value), winsys::S_OK);
  EXPECT_EQ(value, prop_variant{});
  // Not yet on the device.
  EXPECT_EQ(device_value(microphone_id, voice_balance), prop_variant{0.25f});
  // The removal is pending too, so the device still has its old value.
  EXPECT_EQ(device_value(microphone_id, voice_enabled), prop_variant{std::int32_t{1}});

  EXPECT_EQ(store->commit(), winsys::S_OK);
  EXPECT_EQ(device_value(microphone_id, voice_balance), prop_variant{0.75f});
  EXPECT_EQ(device_value(microphone_id, voice_enabled), prop_variant{});
  // It still succeeds and gets its own journal entry.
  EXPECT_EQ(store->commit(), winsys::S_OK);  // nothing left to write

  // A store dropped without a commit changes nothing.
  {
    // The block ends the store's life with a write still pending.
    const auto dropped = open(headset_id, store_access::read_write);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->set_value(eq_notice, 5u), winsys::S_OK);
  }
  EXPECT_EQ(device_value(headset_id, eq_notice), prop_variant{0u});

  const auto journal = winsys::core_audio_journal();
  // Two writes, two commits and the write of the dropped store. A write is journaled when it is
  // made, whether or not a commit follows.
  ASSERT_EQ(journal.size(), 5u);
  const core_audio_operation operations[] = {
      core_audio_operation::set_value, core_audio_operation::set_value,
      core_audio_operation::commit, core_audio_operation::commit, core_audio_operation::set_value};
  for (std::size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].operation, operations[i]) << i;
    EXPECT_EQ(journal[i].result, winsys::S_OK) << i;
    EXPECT_EQ(journal[i].device_id, i < 4 ? microphone_id : headset_id) << i;
  }
  EXPECT_EQ(journal[0].key, voice_balance);
  EXPECT_EQ(journal[0].value, prop_variant{0.75f});
  EXPECT_EQ(journal[1].key, voice_enabled);
  EXPECT_EQ(journal[1].value, prop_variant{});
  EXPECT_EQ(journal[4].key, eq_notice);
  EXPECT_EQ(journal[4].value, prop_variant{5u});
}

TEST_F(CoreAudioTest, CommittedValuesKeepTheirTypeAndBits) {
  // Limits and values that a trip through text easily changes. 0.1f needs enough digits to come
  // back bit for bit, and -0.0f can lose its sign. 16777217 is 2^24 + 1, which a float cannot
  // hold, so that entry is already 16777216. The last text needs JSON escapes and has a character
  // that takes two UTF-16 units.
  const prop_variant values[] = {
      std::int32_t{0},
      std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max(),
      0u,
      std::numeric_limits<std::uint32_t>::max(),
      0.1f,
      -0.0f,
      FLT_MAX,
      -FLT_MAX,
      std::numeric_limits<float>::denorm_min(),
      16777217.0f,
      1.1f * 0.90909094f,
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(),
      u"",
      u"\\\"quoted\" \u00e9 \U0001F3A7 \t",
  };
  const auto store = open(microphone_id, store_access::read_write);
  ASSERT_NE(store, nullptr);
  // Gives every value a key of its own, counting up from 1000. The second loop starts at the same
  // number and must go through the values in the same order.
  std::uint32_t pid = 1000;
  for (const prop_variant& value : values) {
    EXPECT_EQ(store->set_value({second_voice_volume.fmtid, pid++}, value), winsys::S_OK);
  }
  ASSERT_EQ(store->commit(), winsys::S_OK);

  pid = 1000;
  for (const prop_variant& value : values) {
    const prop_variant read = device_value(microphone_id, {second_voice_volume.fmtid, pid++});
    // Must hold before the float is taken out below, because std::get throws when another type is
    // stored.
    ASSERT_EQ(read.index(), value.index()) << pid;
    if (const auto* f = std::get_if<float>(&value)) {
      // Bits are compared because -0.0f == 0.0f would hide a lost sign, and NaN is not equal even
      // to itself.
      EXPECT_EQ(std::memcmp(f, &std::get<float>(read), sizeof(float)), 0) << pid << " " << *f;
    } else {
      EXPECT_EQ(read, value) << pid;
    }
  }
  // A text the file cannot hold is refused rather than changed.
  EXPECT_EQ(store->set_value(voice_enabled, std::u16string(1, u'\xD800')), winsys::E_INVALIDARG);
}

TEST_F(CoreAudioTest, CommitsChangeOnlyTheirDevicesValues) {
  const std::string file = winsys::core_audio_device_file();
  // A person's spelling of a key is kept, and so is the file's mode.
  std::string text = winsys_test::test_devices;
  const std::string spelt = "{83DA6326-97A6-4088-9453-A1923F573B29},3";
  // Makes sure that the test devices really use this upper-case spelling; otherwise the checks on
  // the written text would prove nothing.
  ASSERT_NE(text.find(spelt), std::string::npos);
  // The file is rewritten by the commit, so a mode that was not carried over would show up as a
  // different one.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  const auto store = open(headset_id, store_access::read_write);
  ASSERT_NE(store, nullptr);
  // Parses to the same key as the lower-case text would, as letter case does not matter in a key.
  const property_key identity = *winsys::parse_property_key(spelt);
  EXPECT_EQ(store->set_value(identity, u"changed"), winsys::S_OK);
  // The device already has 0 here, so this write must leave no difference in the comparison below.
  EXPECT_EQ(store->set_value(eq_notice, 0u), winsys::S_OK);
  ASSERT_EQ(store->commit(), winsys::S_OK);

  const std::string written = read_text(file);
  EXPECT_NE(written.find("\"" + spelt + "\": {\n"), std::string::npos) << written;
  // A lower-case match would mean that the commit added a second member instead of changing the
  // existing one.
  EXPECT_EQ(written.find("83da6326"), std::string::npos) << written;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  std::vector<winsys::audio_device_description> before;
  std::vector<winsys::audio_device_description> after;
  std::string error;
  ASSERT_TRUE(winsys::parse_audio_device_file(winsys_test::test_devices, before, error));
  ASSERT_TRUE(winsys::parse_audio_device_file(written, after, error)) << error;
  // Applies the one real change to the old description, so that everything else must match
  // exactly.
  before[0].properties[identity] = u"changed";
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].flow, before[i].flow);
    EXPECT_EQ(after[i].state, before[i].state);
    EXPECT_EQ(after[i].properties, before[i].properties) << i;
  }

  // A device without properties gets them.
  const auto speakers = open(speakers_id, store_access::read_write);
  ASSERT_NE(speakers, nullptr);
  // The speakers have no properties in the test devices, so the commit has to create the place for
  // the value.
  EXPECT_EQ(speakers->set_value(eq_notice, 7u), winsys::S_OK);
  EXPECT_EQ(speakers->commit(), winsys::S_OK);
  EXPECT_EQ(device_value(speakers_id, eq_notice), prop_variant{7u});
}

TEST_F(CoreAudioTest, ACommitThatCannotBeWrittenKeepsItsWrites) {
  const std::string file = winsys::core_audio_device_file();
  const auto store = open(microphone_id, store_access::read_write);
  ASSERT_NE(store, nullptr);
  // This one write stays pending through the failed commits below and is not set again.
  EXPECT_EQ(store->set_value(voice_balance, 0.5f), winsys::S_OK);

  // A file a person broke meanwhile is left for them to mend.
  write_text(file, "{\"devices\": [");
  EXPECT_EQ(store->commit(), winsys::hresult_from_win32(13));
  // The broken text is left byte for byte as it was, not replaced by a new file.
  EXPECT_EQ(read_text(file), "{\"devices\": [");
  // The device left the machine.
  write_text(file, R"({"devices": []})");
  EXPECT_EQ(store->commit(), winsys::E_NOTFOUND);
  std::filesystem::remove(file);
  // A missing file counts as a machine without devices, so the result is the same as for the empty
  // list.
  EXPECT_EQ(store->commit(), winsys::E_NOTFOUND);

  write_text(file, winsys_test::test_devices);
  EXPECT_EQ(store->commit(), winsys::S_OK);
  // The rewritten file has 0.25, so 0.5 can come only from the write that the store kept.
  EXPECT_EQ(device_value(microphone_id, voice_balance), prop_variant{0.5f});

  const auto journal = winsys::core_audio_journal();
  // One write and four commits. The failed commits are recorded with their results.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[1].result, winsys::hresult_from_win32(13));
  EXPECT_EQ(journal[2].result, winsys::E_NOTFOUND);
  EXPECT_EQ(journal[4].result, winsys::S_OK);
}

TEST_F(CoreAudioTest, InjectedFailuresHitTheirCallDeviceAndKey) {
  constexpr hresult failure = static_cast<hresult>(0x80070005u);
  struct Case {
    // Holds the call, the result to give, a device id and a key. An empty id or key matches any.
    winsys::core_audio_failure injected;
    bool headset_fails;     // the call on the headset, its key eq_notice
    bool microphone_fails;  // the call on the microphone, its key voice_enabled
  };
  // The expected flags follow from the filters. A get_value failure for voice_enabled on any
  // device spares the headset run, which asks for eq_notice. The same failure limited to the
  // headset hits neither run, because the microphone run is the one that uses voice_enabled.
  const Case cases[] = {
      {{core_audio_call::create_enumerator, failure, {}, {}}, true, true},
      {{core_audio_call::enum_audio_endpoints, failure, {}, {}}, true, true},
      {{core_audio_call::get_count, failure, {}, {}}, true, true},
      {{core_audio_call::item, failure, headset_id, {}}, true, false},
      {{core_audio_call::get_device, failure, microphone_id, {}}, false, true},
      {{core_audio_call::get_id, failure, {}, {}}, true, true},
      {{core_audio_call::open_property_store, failure, headset_id, {}}, true, false},
      {{core_audio_call::get_value, failure, {}, voice_enabled}, false, true},
      {{core_audio_call::get_value, failure, headset_id, voice_enabled}, false, false},
      {{core_audio_call::set_value, failure, {}, eq_notice}, true, false},
      {{core_audio_call::commit, failure, microphone_id, {}}, false, true},
  };
  // Runs each call on the way from the enumerator to a committed write; true when one failed
  // with the injected result.
  const auto fails = [&](std::u16string_view id, const property_key& key) {
    // The walk stops at the first failure, so the calls must stay in this order for every kind of
    // call to be reached.
    std::unique_ptr<winsys::audio_device_enumerator> made;
    hresult result = winsys::create_device_enumerator(made);
    if (result == failure) return true;
    EXPECT_EQ(result, winsys::S_OK);
    std::unique_ptr<winsys::audio_device_collection> collection;
    if (made->enum_audio_endpoints(winsys::data_flow::all, winsys::DEVICE_STATE_ACTIVE,
                                   collection) == failure) {
      return true;
    }
    std::uint32_t count = 0;
    if (collection->get_count(count) == failure) return true;
    EXPECT_EQ(count, 2u);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::unique_ptr<winsys::audio_device> device;
      std::u16string device_id;
      // The headset comes first; a failure of the other device's item is not this call's.
      if (collection->item(i, device) == failure) {
        // With a failure injected for the headset's item, index 0 fails in both runs. It counts in
        // the headset run, where 0 is expected, and is passed over in the microphone run, where 1
        // is.
        if (i == (id == headset_id ? 0u : 1u)) return true;
        continue;
      }
      if (device->get_id(device_id) == failure) return true;
    }
    std::unique_ptr<winsys::audio_device> device;
    if (made->get_device(id, device) == failure) return true;
    std::unique_ptr<winsys::property_store> store;
    if (device->open_property_store(store_access::read_write, store) == failure) return true;
    prop_variant value;
    if (store->get_value(key, value) == failure) return true;
    if (store->set_value(key, std::int32_t{9}) == failure) return true;
    return store->commit() == failure;
  };
  for (const Case& c : cases) {
    winsys::inject_core_audio_failure(c.injected);
    // Both runs use the same injection, which shows that a failure stays in force until it is
    // cleared and is not used up by one call.
    EXPECT_EQ(fails(headset_id, eq_notice), c.headset_fails)
        << static_cast<int>(c.injected.call);
    EXPECT_EQ(fails(microphone_id, voice_enabled), c.microphone_fails)
        << static_cast<int>(c.injected.call);
    winsys::clear_core_audio_failures();
    // A run without a failure commits the value 9, so the file is put back before the next case.
    write_text(winsys::core_audio_device_file(), winsys_test::test_devices);
  }
}

TEST_F(CoreAudioTest, FailedWritesAndCommitsChangeNothing) {
  const auto store = open(microphone_id, store_access::read_write);
  ASSERT_NE(store, nullptr);
  constexpr hresult refused = static_cast<hresult>(0x80070005u);
  winsys::inject_core_audio_failure({core_audio_call::set_value, refused, {}, voice_enabled});
  EXPECT_EQ(store->set_value(voice_enabled, std::int32_t{0}), refused);
  // The injected failure names another key, so this write goes through and stays pending.
  EXPECT_EQ(store->set_value(voice_balance, 0.5f), winsys::S_OK);
  prop_variant value;
  // The refused write must not show up in the store's own reads either.
  EXPECT_EQ(store->get_value(voice_enabled, value), winsys::S_OK);
  EXPECT_EQ(value, prop_variant{std::int32_t{1}});

  // Added beside the earlier failure. Without a device or a key it hits a commit of any store.
  winsys::inject_core_audio_failure({core_audio_call::commit, winsys::E_FAIL, {}, {}});
  EXPECT_EQ(store->commit(), winsys::E_FAIL);
  EXPECT_EQ(device_value(microphone_id, voice_balance), prop_variant{0.25f});
  winsys::clear_core_audio_failures();
  // Commits the pending balance without setting it again, so the failed commit has not dropped it.
  EXPECT_EQ(store->commit(), winsys::S_OK);
  EXPECT_EQ(device_value(microphone_id, voice_balance), prop_variant{0.5f});
  // The refused write has not reached the device along with the other one.
  EXPECT_EQ(device_value(microphone_id, voice_enabled), prop_variant{std::int32_t{1}});

  const auto journal = winsys::core_audio_journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].key, voice_enabled);
  // The entry has the value that was tried, although the store refused it.
  EXPECT_EQ(journal[0].value, prop_variant{std::int32_t{0}});
  EXPECT_EQ(journal[0].result, refused);
  EXPECT_EQ(journal[2].operation, core_audio_operation::commit);
  EXPECT_EQ(journal[2].result, winsys::E_FAIL);
  EXPECT_EQ(journal[3].result, winsys::S_OK);
}

// Eight threads commit to one file, four for each device. A commit has to read, change and write
// the file as one step, or one thread's values would overwrite another's.
TEST_F(CoreAudioTest, CommitsFromManyThreadsAreAllKept) {
  constexpr int threads = 8;
  constexpr std::uint32_t writes = 20;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      // Each thread needs its own entry into COM. A failed assertion here leaves just this
      // thread's function.
      ASSERT_EQ(winsys::co_initialize_ex(nullptr, winsys::COINIT_MULTITHREADED), winsys::S_OK);
      const std::u16string id = t % 2 == 0 ? headset_id : microphone_id;
      for (std::uint32_t i = 0; i < writes; ++i) {
        // A store of its own for every write, as each request of the service makes one.
        const auto store = open(id, store_access::read_write);
        ASSERT_NE(store, nullptr);
        // Thread 3 with write 7 uses 307. The numbers of two threads cannot meet as long as writes
        // stays at 100 or below.
        const property_key key{second_voice_volume.fmtid, static_cast<std::uint32_t>(t) * 100 + i};
        EXPECT_EQ(store->set_value(key, static_cast<std::int32_t>(i)), winsys::S_OK);
        EXPECT_EQ(store->commit(), winsys::S_OK);
      }
      winsys::co_uninitialize();
    });
  }
  // The stores below are opened after this point, when the commits are finished.
  for (std::thread& worker : workers) worker.join();

  const auto headset = open(headset_id, store_access::read);
  const auto microphone = open(microphone_id, store_access::read);
  ASSERT_NE(headset, nullptr);
  ASSERT_NE(microphone, nullptr);
  for (int t = 0; t < threads; ++t) {
    for (std::uint32_t i = 0; i < writes; ++i) {
      prop_variant value;
      const property_key key{second_voice_volume.fmtid, static_cast<std::uint32_t>(t) * 100 + i};
      EXPECT_EQ((t % 2 == 0 ? headset : microphone)->get_value(key, value), winsys::S_OK);
      EXPECT_EQ(value, prop_variant{static_cast<std::int32_t>(i)}) << t << " " << i;
    }
  }
  // 2 * 8 * 20 = 320: a write and a commit for every value. The journal must also keep entries
  // that come from several threads at once.
  EXPECT_EQ(winsys::core_audio_journal().size(), 2u * threads * writes);
}

TEST_F(CoreAudioTest, JournalKeepsTheLatestEntries) {
  const auto store = open(microphone_id, store_access::read_write);
  ASSERT_NE(store, nullptr);
  constexpr std::int32_t limit = 10000;
  // Runs 10001 times, from 0 to 10000, which is one more than the journal keeps.
  for (std::int32_t i = 0; i <= limit; ++i) {
    // Stops at the first failure instead of reporting thousands of them.
    ASSERT_EQ(store->set_value(voice_enabled, i), winsys::S_OK);
  }
  const auto journal = winsys::core_audio_journal();
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(limit));
  // The entry with value 0 was pushed out, so the oldest one left has value 1.
  EXPECT_EQ(journal.front().value, prop_variant{std::int32_t{1}});
  EXPECT_EQ(journal.back().value, prop_variant{limit});
}

}  // namespace
