// The installer object's record ("installation.json": its exact layout, reading it back, keeping
// a broken file aside) and its progress report.

#include <gtest/gtest.h>

#include <thread>

#include "RunCommand.h"
#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installation_file.h"

namespace vexo::installer::test {
namespace {

using protocol::installer::Installation;

// Gives every list of the record at least one entry and mixes in what a writer can get wrong:
// backslashes, braces, a dash and letters outside ASCII. Its two files are what later tests count
// to see that the record is intact.
Installation full_record() {
  Installation record;
  auto* product = record.mutable_product();
  product->set_guid("{6F1C2A8E-0B7D-4E35-9A41-2C7F0E9D5B13}");
  product->set_name("{brand} Nimbra – Hub");
  product->set_version("2.4.1");
  record.mutable_uninstaller()->set_executable("C:\\Program Files\\NIMBRA\\uninstall.exe");
  record.mutable_uninstaller()->add_arguments("--uninstall");
  auto* file = record.add_files();
  file->set_path("/machine/C/Program Files/NIMBRA/bin/a.dll");
  file->set_sha256("ab");
  file->set_register_library(true);
  // Only the path is set here, so this entry also covers a file whose hash and library flag keep
  // their defaults.
  record.add_files()->set_path("/machine/C/Program Files/NIMBRA/Ünïcode.txt");
  record.add_folders()->set_path("/machine/C/Program Files/NIMBRA/bin");
  auto* service = record.add_services();
  service->set_service("NimbraAgent");
  service->mutable_command()->set_executable("agent.exe");
  auto* driver = record.add_drivers();
  driver->set_package_name("pkg");
  driver->add_drivers()->set_type(protocol::installer::DriverPackage_Driver_Type_INF);
  record.add_shortcuts()->set_name("{brand} Hub");
  record.add_renamed_items("C:\\x.1234");
  record.add_autostartables()->set_name("agent");
  record.mutable_process_control()->add_identifiers("nimbra");
  return record;
}

// Python's json.dumps(indent=2, sort_keys=True, ensure_ascii=False) of the same data.
std::string python_layout(const std::string& text) {
  // Python gets the text through a file, which keeps its quotes and backslashes away from the
  // shell.
  const ostrel::util::test::TempFile input(text);
  const auto result = ostrel::util::test::RunCommand(
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
      "indent=2, sort_keys=True, ensure_ascii=False))' " +
      input.Path());
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value. If python3 fails, the comparison in the caller most likely fails as well.
  EXPECT_EQ(result.status, 0);
  return result.out;
}

TEST_F(installer_test, record_layout_equals_pythons_sorted_indented_json) {
  for (const Installation& record : {Installation(), full_record()}) {
    const fs::path file = root() / "installation.json";
    installer::save_installation(record, file);
    const std::string written = read_file(file);
    // Python re-serialises the very text that was written, so this compares layout alone: key
    // order, indent, escaping. That the content is right is shown by reading the record back
    // below.
    EXPECT_EQ(written, python_layout(written));
    // json.dumps ends without a newline, and so must the file.
    EXPECT_NE(written.back(), '\n');
    EXPECT_EQ(installer::load_installation(file).SerializeAsString(), record.SerializeAsString());
  }
}

TEST_F(installer_test, empty_record_and_default_fields_are_written_out) {
  // Lists are written even when empty, while unset sub-messages such as the product are left out.
  // Keys come sorted, with renamedItems in its JSON spelling.
  EXPECT_EQ(installation_to_text(Installation()),
            "{\n  \"autostartables\": [],\n  \"drivers\": [],\n  \"files\": [],\n  \"folders\": [],\n"
            "  \"renamedItems\": [],\n  \"services\": [],\n  \"shortcuts\": []\n}");
  Installation record;
  record.add_files()->set_path("p");
  const std::string text = installation_to_text(record);
  // Inside an entry, plain fields that were never set still appear, with their default value.
  EXPECT_NE(text.find("\"registerLibrary\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sha256\": \"\""), std::string::npos) << text;
}

TEST_F(installer_test, other_spellings_of_a_record_read_the_same) {
  Installation expected;
  auto* file = expected.add_files();
  file->set_path("a");
  file->set_register_library(true);
  expected.add_drivers()->add_drivers()->set_type(protocol::installer::DriverPackage_Driver_Type_KEXT);
  // Beyond member order and spacing, the second text uses the field name register_library instead
  // of registerLibrary and adds unknown members, which are skipped instead of failing the whole
  // record.
  const std::string texts[] = {
      R"({"drivers":[{"drivers":[{"type":"KEXT"}]}],"files":[{"registerLibrary":true,"path":"a"}]})",
      R"({"files": [{"path": "a", "register_library": true, "color": 3}], "extra": {"x": [1]},
          "drivers": [{"drivers": [{"type": "KEXT"}]}]})",
      // Members with an empty name, holding objects, lists or text, at every level.
      R"({"files": [{"path": "a", "registerLibrary": true, "": {}}], "drivers": [{"drivers": [{"type": "KEXT"}]}]})",
      R"({"files": [{"path": "a", "registerLibrary": true}], "drivers": [{"": "x", "drivers": [{"type": "KEXT", "": {"": {}}}]}]})",
      R"({"": {"": [1]}, "files": [{"path": "a", "registerLibrary": true}], "drivers": [{"drivers": [{"type": "KEXT"}]}]})",
  };
  for (const std::string& text : texts) {
    Installation record;
    std::string error;
    EXPECT_TRUE(installation_from_text(text, record, error)) << text << error;
    // Comparing serialized bytes covers all fields at once, so an ignored member that leaked into
    // the record would show.
    EXPECT_EQ(record.SerializeAsString(), expected.SerializeAsString()) << text;
  }
}

TEST_F(installer_test, texts_that_are_no_record_give_an_empty_one) {
  const std::string texts[] = {
      R"({"files": [{"path": "a"}])",                     // cut short
      R"({"files": [{"path": "a"}]} // note)",            // comment
      R"({"files": "a"})",                                 // wrong type
      R"([1, 2])",
  };
  for (const std::string& text : texts) {
    Installation record;
    // Put there to prove that a failed parse clears the record it was given instead of leaving old
    // content behind.
    record.add_folders()->set_path("stale");
    std::string error;
    EXPECT_FALSE(installation_from_text(text, record, error)) << text;
    EXPECT_FALSE(error.empty());
    // A size of zero means that no field is set, not even one parsed before the error was met.
    EXPECT_EQ(record.ByteSizeLong(), 0u) << text;
  }
  Installation record;
  std::string error;
  // An empty object is a valid record. Success with no content has to stay distinct from the
  // failures above, since broken files are moved aside.
  EXPECT_TRUE(installation_from_text("{}", record, error));
  // Enum names match exactly: a name in another case is no value of the enum.
  ASSERT_TRUE(installation_from_text(R"({"drivers": [{"drivers": [{"type": "inf"}]}]})", record, error));
  // The unknown name doesn't fail the parse; the driver entry is kept with the invalid type.
  EXPECT_EQ(record.drivers(0).drivers(0).type(), protocol::installer::DriverPackage_Driver_Type_INVALID_TYPE);
}

TEST_F(installer_test, a_broken_record_is_kept_aside_and_never_overwritten) {
  const fs::path file = configuration::paths::installation_file();
  // Ends right after an opening quote, as a file does when its writing was cut off.
  const std::string broken = R"({"files": [{"path": "C:\\a.dll", "sha256": "")";
  write_file(file, broken);
  installer object;
  object.installation.add_files()->set_path("in memory");
  object.reload_installation();
  // The entry in memory is dropped too: once a file exists but can't be read, the result is an
  // empty record, not the old one.
  EXPECT_EQ(object.installation.files_size(), 0);
  // Moved, not copied, so the next save meets no broken file that it could overwrite.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(file.string() + ".broken-1"), broken);
  EXPECT_EQ(log_.messages(ostrel::util::LoggerMgr::Warning).size(), 2u);

  // The next save writes a new record; a second broken one goes to the next free name.
  object._save_installation_file();
  EXPECT_EQ(read_file(file.string() + ".broken-1"), broken);
  // With .broken-1 already taken, the number goes up to 2 and the earlier copy keeps its bytes.
  write_file(file, "{");
  object.reload_installation();
  EXPECT_EQ(read_file(file.string() + ".broken-2"), "{");
}

TEST_F(installer_test, reload_keeps_memory_without_a_file_and_takes_an_empty_one) {
  installer object;
  object.installation.add_folders()->set_path("kept");
  object.reload_installation();
  // No file at all says nothing about the record, so what is in memory stays.
  EXPECT_EQ(object.installation.folders_size(), 1);

  // A file of zero bytes, by contrast, reads as an empty record: it replaces the memory and isn't
  // set aside as broken.
  write_file(configuration::paths::installation_file(), "");
  object.reload_installation();
  EXPECT_EQ(object.installation.folders_size(), 0);
  EXPECT_TRUE(fs::exists(configuration::paths::installation_file()));
}

TEST_F(installer_test, saving_is_atomic_and_refuses_texts_that_are_not_utf8) {
  installer object;
  object.installation = full_record();
  object._save_installation_file();
  const fs::path file = configuration::paths::installation_file();
  const std::string saved = read_file(file);
  // Looks for temporary files a save might leave behind; next to the record only its lock file may
  // remain.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.find("installation") == std::string::npos) continue;  // the pipeline's own files
    EXPECT_TRUE(name == "installation.json" || name == "installation.json.lock") << name;
  }

  // The explicit length takes the three letters and the byte 0xff, which occurs nowhere in valid
  // UTF-8.
  object.installation.add_folders()->set_path(std::string("bad\xff", 4));
  EXPECT_THROW(object._save_installation_file(), std::runtime_error);
  // Starts again from a good record, so that the name set next is the only thing that can cause
  // the refusal.
  object.installation = full_record();
  object.installation.mutable_product()->set_name(std::string("\xc0\xaf", 2));  // overlong '/'
  EXPECT_THROW(object._save_installation_file(), std::runtime_error);
  // Neither refused save has touched the file; the text is rejected before anything is replaced.
  EXPECT_EQ(read_file(file), saved);

  // A folder in the way of the file: the write fails, logged, the record in memory stays.
  fs::remove(file);
  // The child makes it a folder with content, which a rename can't replace with a file.
  fs::create_directories(file / "x");
  object.installation = full_record();
  // Unlike a text that isn't UTF-8, a failed write doesn't throw.
  object._save_installation_file();
  // Exactly one for the whole test, so the two refused saves above logged no error of their own.
  EXPECT_EQ(log_.messages(ostrel::util::LoggerMgr::Error).size(), 1u);
  EXPECT_EQ(object.installation.files_size(), 2);
}

TEST_F(installer_test, concurrent_saves_from_processes_leave_one_whole_record) {
  const fs::path file = root() / "installation.json";
  // Nothing is logged from here: the child of fork would wait for ever on a logger lock that the
  // logger's worker held at the fork.
  ostrel::util::GlobalLoggerMgr::Instance().Reset(0, ostrel::util::LoggerMgr::All, 0, false, "GlobalLoggerMgr", -1,
                                                  0xFFFFFFFFu);
  const int status = ostrel::util::test::RunInChild([&] {
    Installation record = full_record();
    for (int i = 0; i < 50; ++i) installer::save_installation(record, file);
    return 0;
  });
  // A record different from the child's, so the two writers don't just repeat the same bytes.
  Installation mine;
  mine.add_folders()->set_path("mine");
  for (int i = 0; i < 50; ++i) installer::save_installation(mine, file);
  EXPECT_EQ(status, 0);
  const Installation loaded = installer::load_installation(file);
  // An empty record has neither the folder nor the two files and would fail here.
  EXPECT_TRUE(loaded.folders_size() == 1 || loaded.files_size() == 2);
}

TEST_F(installer_test, progress_calls_back_on_a_new_stage_only) {
  installer object;
  EXPECT_FALSE(object.is_reboot_needed());
  std::vector<std::int32_t> stages;
  object.set_progress_callback([&](std::int32_t stage) { stages.push_back(stage); });
  object.report_progress(1, 0.0f);
  // Same stage as before: the callback stays silent, yet the fraction is updated, as the next line
  // reads.
  object.report_progress(1, 0.5f);
  EXPECT_EQ(object.progress(), 0.5f);
  object.report_progress(-255, 0.75f);
  object.report_progress(2, 1.0f);
  // Four reports but three calls. A stage counts as new when it differs from the last one, whether
  // it is lower or higher, and -255 is passed on with its sign.
  EXPECT_EQ(stages, (std::vector<std::int32_t>{1, -255, 2}));
  // One package name in the list is enough to ask for a reboot.
  object.reboot_list.push_back("pkg");
  EXPECT_TRUE(object.is_reboot_needed());
}

TEST_F(installer_test, progress_is_read_while_another_thread_reports) {
  installer object;
  std::thread reporter([&] {
    // The stage changes with every step (0, 1, 2, 0, ...), and only the last step, 1000 / 1000,
    // reaches exactly 1.0, which is what the reading loop below waits for.
    for (int i = 0; i <= 1000; ++i) object.report_progress(i % 3, static_cast<float>(i) / 1000.0f);
  });
  float last = 0.0f;
  while (last < 1.0f) last = object.progress();
  // The thread uses the object by reference, so it must have ended before the object goes;
  // destroying a thread that is still joinable would also terminate the program.
  reporter.join();
  EXPECT_EQ(object.progress(), 1.0f);
}

}  // namespace
}  // namespace vexo::installer::test
