// The /updates routes through the in-process router: the registered table, the answers and
// failure texts of each route, the channel-name check, and the depot lists without secrets.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "updates_fixture.h"

namespace vexo::updates::test {
namespace {

using protocol::updates::ContentRequest;
using protocol::updates::DepotList;
using protocol::updates::PeriodicCheck;

// CURRENT "100": core (PRESENT, with a file on disk) and tools (DOWNLOADING); NEXT "101": core
// and extras, both required and absent, so the update is available at start.
void write_builds(updates_case& c) {
  // The core folder lies in the case's own temporary storage; its path must match the one the
  // depot list and depot info tests expect back.
  const std::string core_folder = c.folder / "storage/depots/100/core";
  std::filesystem::create_directories(core_folder + "/bin");
  // The length is given because the content holds a zero byte, at which a plain literal would end:
  // 2 letters, 2 control bytes and 7 letters make 11. manifest.json is listed for the depot but
  // not written, which the content test relies on.
  ostrel::util::test::WriteBytes(core_folder + "/bin/app.dll", std::string("MZ\0\x01payload", 11));
  c.set_current(make_depository(
      "100", {make_depot("core", Depot::PRESENT, core_folder, {"bin/app.dll", "manifest.json"}),
              make_depot("tools", Depot::DOWNLOADING)}));
  Depository next = make_depository("101", {make_depot("core", Depot::ABSENT, "", {"bin/app.dll"}),
                                            make_depot("extras", Depot::ABSENT, "", {"a.txt", "b/c.txt"})});
  // Without the required flag the absent depots would not have to make the update available, and
  // the tests that assert UPDATE_AVAILABLE after the start depend on it.
  for (Depot& depot : *next.mutable_depots()) depot.set_required(true);
  c.set_next(next);
}

// Builds a message and lets the caller fill it in place. The template parameter hides the protocol
// type Message inside this helper.
template <typename Message>
std::shared_ptr<Message> payload(std::function<void(Message&)> fill = nullptr) {
  auto message = std::make_shared<Message>();
  if (fill) fill(*message);
  return message;
}

// Compares the router's own list with the full table, so a route added, removed or given another
// payload type fails here until the table is changed as well.
TEST(UpdatesRoutes, RegisteredWithTheirVerbsAndPayloadTypes) {
  updates_case c;
  c.start();
  const auto answer = c.ask(Message::GET, "/routes");
  ASSERT_TRUE(answer->succeeded());
  protocol::Routes routes;
  ASSERT_TRUE(answer->unpack(routes));
  std::vector<std::tuple<int, std::string, std::string>> listed;
  for (const auto& route : routes.route()) {
    // The router may list routes of others too, so only paths that begin with "/updates/" are
    // compared.
    if (route.path().rfind("/updates/", 0) == 0) listed.emplace_back(route.verb(), route.path(), route.payload());
  }
  // Both lists are sorted by verb, path and payload type, which keeps the order of registration
  // out of the comparison.
  std::sort(listed.begin(), listed.end());

  const std::string channel = "vexo.protocol.updates.Channel";
  const std::string check = "vexo.protocol.updates.PeriodicCheck";
  const std::string info = "vexo.protocol.updates.Depot.Info";
  const std::string content = "vexo.protocol.updates.ContentRequest";
  std::vector<std::tuple<int, std::string, std::string>> expected = {
      {Message::GET, "/updates/info", ""},
      {Message::GET, "/updates/next/info", ""},
      {Message::GET, "/updates/status", ""},
      {Message::SET, "/updates/reset", ""},
      {Message::SET, "/updates/purge", ""},
      {Message::GET, "/updates/channel", channel},
      {Message::SET, "/updates/channel", channel},
      {Message::REMOVE, "/updates/channel", channel},
      {Message::GET, "/updates/periodic_check", check},
      {Message::SET, "/updates/periodic_check", check},
      {Message::REMOVE, "/updates/periodic_check", check},
      {Message::SET, "/updates/check_now", ""},
      {Message::SET, "/updates/download", ""},
      {Message::GET, "/updates/depots", ""},
      {Message::GET, "/updates/next/depots", ""},
      {Message::GET, "/updates/depot/info", info},
      {Message::SET, "/updates/depot/info", info},
      {Message::REMOVE, "/updates/depot/info", info},
      {Message::SET, "/updates/install", ""},
      {Message::GET, "/updates/depot/content", content},
      {Message::GET, "/updates/pipeline", content},
      {Message::GET, "/updates/reboot_needed", "vexo.protocol.updates.PackageNameList"},
      {Message::GET, "/updates/repair_configuration", ""},
      {Message::BROADCAST, "/updates/status", "vexo.protocol.updates.Status"},
      {Message::BROADCAST, "/updates/depot/info", info},
      {Message::BROADCAST, "/updates/next/depot/info", info},
      {Message::BROADCAST, "/updates/periodic_check", check},
      {Message::BROADCAST, "/updates/channel", channel},
      {Message::SET, "/updates/depot/reinstall", "vexo.protocol.updates.Depot.Reinstall"},
  };
  // The endpoint's own subscriptions share their entry with the declared broadcast of the path;
  // the router lists a declared broadcast only when it has a payload type, so "/updates/
  // restart_incoming", "/updates/restart_now" and "/updates/reboot" do not show.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// One refused request. A null payload means that the request is sent without one, which is itself
// a case for the routes that need a payload.
struct failure_case {
  const char* name;
  // The state the pipeline is moved to before the request.
  Status::State state;
  Message::Verb verb;
  const char* path;
  std::shared_ptr<google::protobuf::Message> payload;
  Result::Code code;
  std::string what;
};

// Sends one request per row to a fresh endpoint and checks code and text, and then that the
// refusal left no trace: same state, no installation, no restart announcement.
TEST(UpdatesRoutes, RefusedRequestsAnswerTheirCodeAndText) {
  const auto depot_named = [](const char* name) {
    return payload<Depot::Info>([name](Depot::Info& info) { info.set_name(name); });
  };
  const auto content_of = [](const char* url) {
    return payload<ContentRequest>([url](ContentRequest& request) { request.set_pipeline_url(url); });
  };
  // Name and build id are both set, because a reinstall request names its build, unlike a depot
  // info request, which concerns the current one.
  const auto reinstall_of = [](const char* name, const char* build_id) {
    return payload<Depot::Reinstall>([=](Depot::Reinstall& request) {
      request.set_name(name);
      request.set_build_id(build_id);
    });
  };
  // The rows also fix the order of the checks. REMOVE on the channel without a payload complains
  // about the verb, so the verb is checked first there; REMOVE on the depot info without a payload
  // complains about the payload, so there the payload comes first. The path with ".." is refused
  // like any unlisted file, because a file must be in the depot's list.
  const std::vector<failure_case> cases = {
      {"REMOVE channel", Status::NO_UPDATES, Message::REMOVE, "/updates/channel", nullptr, Result::INVALID_ARG,
       "Invalid verb"},
      {"REMOVE periodic check", Status::NO_UPDATES, Message::REMOVE, "/updates/periodic_check", nullptr,
       Result::INVALID_ARG, "Invalid verb"},
      {"REMOVE depot info", Status::NO_UPDATES, Message::REMOVE, "/updates/depot/info", depot_named("core"),
       Result::INVALID_ARG, "Only GET/SET are supported!"},
      {"depot info without payload", Status::NO_UPDATES, Message::REMOVE, "/updates/depot/info", nullptr,
       Result::INVALID_ARG, "Wrong payload format!"},
      {"SET channel without payload", Status::NO_UPDATES, Message::SET, "/updates/channel", nullptr,
       Result::INVALID_ARG, "Wrong payload format!"},
      {"unknown depot", Status::NO_UPDATES, Message::GET, "/updates/depot/info", depot_named("nope"),
       Result::INVALID_ARG, "Could not find depot with name 'nope'!"},
      {"depot of the NEXT build only", Status::NO_UPDATES, Message::GET, "/updates/depot/info",
       depot_named("extras"), Result::INVALID_ARG, "Could not find depot with name 'extras'!"},
      {"download of an unknown depot", Status::NO_UPDATES, Message::SET, "/updates/depot/info", depot_named("nope"),
       Result::FAULTED, "vexo::pipeline::pipeline_file_storage_exception, nope : unknown depot in 100"},
      {"check while downloading", Status::UPDATE_DOWNLOADING, Message::SET, "/updates/check_now", nullptr,
       Result::FAULTED, "Pipeline is not in a valid state!"},
      {"download without an update", Status::NO_UPDATES, Message::SET, "/updates/download", nullptr,
       Result::FAULTED, "Pipeline is not in a valid state!"},
      {"download when ready", Status::UPDATE_READY, Message::SET, "/updates/download", nullptr, Result::FAULTED,
       "Pipeline is not in a valid state!"},
      {"install while downloading", Status::UPDATE_DOWNLOADING, Message::SET, "/updates/install", nullptr,
       Result::FAULTED, "Unable to validate the current state!"},
      {"content of another scheme", Status::NO_UPDATES, Message::GET, "/updates/depot/content",
       content_of("http://core/bin/app.dll"), Result::INVALID_ARG, "invalid pipeline url!"},
      {"content of an unknown depot", Status::NO_UPDATES, Message::GET, "/updates/depot/content",
       content_of("pipeline://extras/a.txt"), Result::INVALID_ARG, "cannot find depot!"},
      {"content of an unlisted file", Status::NO_UPDATES, Message::GET, "/updates/depot/content",
       content_of("pipeline://core/bin/other.dll"), Result::INVALID_ARG, "cannot find file!"},
      {"content above the depot", Status::NO_UPDATES, Message::GET, "/updates/depot/content",
       content_of("pipeline://core/../../pipeline.json"), Result::INVALID_ARG, "cannot find file!"},
      {"local URL of a bad address", Status::NO_UPDATES, Message::GET, "/updates/pipeline",
       content_of("pipeline:///x"), Result::INVALID_ARG, "invalid pipeline url"},
      {"local URL never published", Status::NO_UPDATES, Message::GET, "/updates/pipeline",
       content_of("pipeline://core/bin/app.dll"), Result::NOT_FOUND, ""},
      {"reinstall of a downloading depot", Status::NO_UPDATES, Message::SET, "/updates/depot/reinstall",
       reinstall_of("tools", "100"), Result::NOT_READY, "Depot not installed"},
      {"reinstall of an unknown build", Status::NO_UPDATES, Message::SET, "/updates/depot/reinstall",
       reinstall_of("core", "999"), Result::NOT_READY, "Depot not installed"},
      {"reinstall of an unknown depot", Status::NO_UPDATES, Message::SET, "/updates/depot/reinstall",
       reinstall_of("nope", "100"), Result::NOT_READY, "Depot not installed"},
  };
  for (const failure_case& each : cases) {
    SCOPED_TRACE(each.name);
    updates_case c;
    write_builds(c);
    // Subscribed so that a refused installation can be seen to announce no restart.
    c.start({"/updates/restart_incoming"});
    const Status::State at_start = static_cast<Status::State>(c.state());
    ASSERT_EQ(at_start, Status::UPDATE_AVAILABLE);
    if (each.state != at_start) {
      // write_builds makes each start end in UPDATE_AVAILABLE, so the state a row needs is set
      // directly instead of being reached through a real check or download.
      ASSERT_TRUE(c.pipe().compare_and_set_state(at_start, each.state));
    }
    const auto answer = c.ask(each.verb, each.path, each.payload.get());
    EXPECT_EQ(answer->result_code(), each.code);
    EXPECT_EQ(answer->result_what(), each.what);
    EXPECT_EQ(c.state(), each.state) << "a refused request changes nothing";
    EXPECT_TRUE(c.installer->installs().empty());
    EXPECT_TRUE(c.broadcasts->entries().empty());
  }
}

// Sends names one after another to a single endpoint. Whitespace around a name is cut off before
// it is checked; what remains must be non-empty and consist of a-z, 0-9 and underscore.
TEST(UpdatesRoutes, ChannelNamesAreStoredAsCheckedAndBroadcast) {
  struct row {
    const char* name;
    bool accepted;
    const char* stored;  // the name GET answers afterwards
  };
  // The order of the rows matters, because a refused name must leave the last accepted one in
  // place: "Beta" is followed by "beta_2" on GET, and the empty name by "nightly".
  const std::vector<row> rows = {
      {"beta_2", true, "beta_2"},  {"Beta", false, "beta_2"},     {"be-ta", false, "beta_2"},
      {"be.ta", false, "beta_2"},  {" nightly\t\n", true, "nightly"}, {"", false, "nightly"},
      {" \t\v\f\r\n", false, "nightly"}, {"a b", false, "nightly"},  {"0_9", true, "0_9"},
  };
  updates_case c;
  c.start({"/updates/channel"});
  std::size_t broadcasts = 0;
  for (const row& each : rows) {
    // The quotes make names that consist of blanks or are empty visible in a failure message.
    SCOPED_TRACE(std::string("name '") + each.name + "'");
    Channel channel;
    channel.set_name(each.name);
    channel.set_password("pw");
    const auto answer = c.ask(Message::SET, "/updates/channel", &channel);
    EXPECT_EQ(answer->result_code(), each.accepted ? Result::SUCCESS : Result::INVALID_ARG);
    // A refusal gives no text in the answer; the reason is found only in the log, which is checked
    // after the loop.
    EXPECT_EQ(answer->result_what(), "");
    Channel stored;
    ASSERT_TRUE(c.ask(Message::GET, "/updates/channel")->unpack(stored));
    EXPECT_EQ(stored.name(), each.stored);
    EXPECT_EQ(stored.pipeline_host(), "http://127.0.0.1:9") << "an empty host keeps the stored one";
    if (!each.accepted) continue;
    ++broadcasts;
    // Waits for the exact number of broadcasts so far, so that the last entry read below belongs
    // to this row and not to an earlier one.
    ASSERT_TRUE(c.broadcasts->wait_for([&](const auto& got) { return got.size() == broadcasts; }));
    Channel sent;
    ASSERT_TRUE(c.broadcasts->entries().back().payload.UnpackTo(&sent));
    // The broadcast carries the trimmed name: " nightly\t\n" is sent out as "nightly".
    EXPECT_EQ(sent.name(), each.stored);
    EXPECT_EQ(sent.pipeline_host(), "") << "the broadcast carries the host as received";
  }
  EXPECT_EQ(c.broadcasts->entries().size(), broadcasts) << "refused names are not broadcast";
  // Six of the nine rows are refused, and each must have logged this line once.
  EXPECT_EQ(c.log.messages(ostrel::util::LoggerMgr::Error),
            std::vector<std::string>(6, "Channel contains invalid characters! (Only use a-z, 0-9, _)\n"));

  // With a host given, all three fields replace the stored ones. Comparing the serialized messages
  // also catches a field that was added or lost.
  Channel full;
  full.set_pipeline_host("http://127.0.0.1:8");
  full.set_name("public");
  full.set_password("secret");
  ASSERT_TRUE(c.ask(Message::SET, "/updates/channel", &full)->succeeded());
  Channel stored;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/channel")->unpack(stored));
  EXPECT_EQ(stored.SerializeAsString(), full.SerializeAsString());
}

// Stores a setting, reads it back and compares the broadcast with what was sent.
TEST(UpdatesRoutes, PeriodicCheckIsStoredAndBroadcast) {
  updates_case c;
  c.start({"/updates/periodic_check"});
  PeriodicCheck check;
  // With periodic checks off and a due date in 2099, no timed check should fall into the test and
  // change the setting.
  check.set_check_periodically(false);
  check.set_interval_in_seconds(3600);
  check.set_next_check_due_date("2099-01-01T00:00:00");
  check.set_download_automatically(true);
  ASSERT_TRUE(c.ask(Message::SET, "/updates/periodic_check", &check)->succeeded());
  PeriodicCheck stored;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/periodic_check")->unpack(stored));
  EXPECT_EQ(stored.interval_in_seconds(), 3600u);
  EXPECT_TRUE(stored.download_automatically());
  EXPECT_FALSE(stored.check_periodically());
  ASSERT_TRUE(c.broadcasts->wait_for([](const auto& got) { return !got.empty(); }));
  PeriodicCheck sent;
  ASSERT_TRUE(c.broadcasts->entries().front().payload.UnpackTo(&sent));
  // The broadcast is compared as a whole message, whereas the stored setting is compared field by
  // field above.
  EXPECT_EQ(sent.SerializeAsString(), check.SerializeAsString());
}

// Reads both builds and both depot lists. Key and iv must be blank in the build answers, while mac
// and url stay, so the blanking is limited to these two fields.
TEST(UpdatesRoutes, BuildsAndDepotListsCarryNoDepotSecrets) {
  updates_case c;
  write_builds(c);
  c.start();
  for (const char* path : {"/updates/info", "/updates/next/info"}) {
    SCOPED_TRACE(path);
    Depository depository;
    ASSERT_TRUE(c.ask(Message::GET, path)->unpack(depository));
    // The path is turned into a string first, because comparing two character pointers would
    // compare addresses and not text.
    EXPECT_EQ(depository.build_id(), std::string(path) == "/updates/info" ? "100" : "101");
    ASSERT_EQ(depository.depots_size(), 2);
    for (const Depot& depot : depository.depots()) {
      EXPECT_EQ(depot.key(), "");
      EXPECT_EQ(depot.iv(), "");
      EXPECT_EQ(depot.mac(), std::string(64, 'a'));
      EXPECT_FALSE(depot.url().empty());
    }
  }

  DepotList current;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/depots")->unpack(current));
  ASSERT_EQ(current.depot_size(), 2);
  EXPECT_EQ(current.depot(0).name(), "core");
  EXPECT_EQ(current.depot(0).state(), Depot::PRESENT);
  EXPECT_EQ(current.depot(0).local_folder(), c.folder / "storage/depots/100/core");
  EXPECT_EQ(current.depot(0).build_id(), "100");
  // write_builds gives core two files, so a count of 0 shows that the list leaves them out. The
  // list of the next build, checked below, does include them.
  EXPECT_EQ(current.depot(0).files_size(), 0) << "CURRENT depots are listed without files";
  EXPECT_EQ(current.depot(1).name(), "tools");
  EXPECT_EQ(current.depot(1).build_id(), "100");

  DepotList next;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/next/depots")->unpack(next));
  ASSERT_EQ(next.depot_size(), 2);
  EXPECT_EQ(next.depot(1).name(), "extras");
  EXPECT_EQ(next.depot(1).build_id(), "101");
  EXPECT_EQ(std::vector<std::string>(next.depot(1).files().begin(), next.depot(1).files().end()),
            (std::vector<std::string>{"a.txt", "b/c.txt"}));
}

// No next build is set here, and the route must still succeed with an empty list instead of
// reporting an error.
TEST(UpdatesRoutes, AnEmptyNextBuildListsNoDepots) {
  updates_case c;
  c.start();
  DepotList next;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/next/depots")->unpack(next));
  EXPECT_EQ(next.depot_size(), 0);
}

// Both routes fill in the message they were sent and return it, so fields set by the client that
// the route does not write come back unchanged.
TEST(UpdatesRoutes, DepotInfoAndContentOfTheCurrentBuild) {
  updates_case c;
  write_builds(c);
  c.start();
  Depot::Info asked;
  asked.set_name("core");
  // Stored files are added behind those already in the request: one sent and two stored give three
  // in the answer.
  asked.add_files("sent/by/client");
  Depot::Info info;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/depot/info", &asked)->unpack(info));
  EXPECT_EQ(info.state(), Depot::PRESENT);
  EXPECT_EQ(info.build_id(), "100");
  EXPECT_EQ(info.local_folder(), c.folder / "storage/depots/100/core");
  EXPECT_EQ(std::vector<std::string>(info.files().begin(), info.files().end()),
            (std::vector<std::string>{"sent/by/client", "bin/app.dll", "manifest.json"}));

  ContentRequest request;
  request.set_pipeline_url("pipeline://core/bin/app.dll");
  request.set_local_url("kept");
  ContentRequest content;
  ASSERT_TRUE(c.ask(Message::GET, "/updates/depot/content", &request)->unpack(content));
  // The expected value again needs its length; all 11 bytes must come back, including those after
  // the zero byte.
  EXPECT_EQ(content.content(), std::string("MZ\0\x01payload", 11));
  EXPECT_EQ(content.pipeline_url(), "pipeline://core/bin/app.dll");
  EXPECT_EQ(content.local_url(), "kept");

  // Listed but not on disk: an empty content, still a success.
  request.set_pipeline_url("pipeline://core/manifest.json");
  const auto missing = c.ask(Message::GET, "/updates/depot/content", &request);
  ASSERT_TRUE(missing->succeeded());
  ASSERT_TRUE(missing->unpack(content));
  // content still held the 11 bytes of the earlier answer before this one was unpacked, so the
  // empty value comes from the new answer.
  EXPECT_EQ(content.content(), "");
}

// Covers the accepted side of the two requests that the refusal table shows in wrong states: a
// download from UPDATE_AVAILABLE and a check from NO_UPDATES.
TEST(UpdatesRoutes, ChecksAndDownloadsStartFromTheirStates) {
  updates_case c;
  write_builds(c);
  c.start();
  ASSERT_EQ(c.state(), Status::UPDATE_AVAILABLE);
  EXPECT_EQ(c.ask(Message::SET, "/updates/download")->result_code(), Result::SUCCESS);
  // Only leaving UPDATE_AVAILABLE is checked, because the download runs on and the state it has
  // reached by now is not fixed.
  EXPECT_NE(c.state(), Status::UPDATE_AVAILABLE);

  // The current state is read and used as the expected one, since the download may have left any
  // of several. NO_UPDATES is then a state from which a check may start.
  ASSERT_TRUE(c.pipe().compare_and_set_state(static_cast<Status::State>(c.state()), Status::NO_UPDATES));
  EXPECT_EQ(c.ask(Message::SET, "/updates/check_now")->result_code(), Result::SUCCESS);
  // Read directly after the answer, so the state must already have changed by the time the request
  // is answered.
  EXPECT_EQ(c.state(), Status::CHECKING_FOR_UPDATES);
}

}  // namespace
}  // namespace vexo::updates::test
