#include "runtime_client/runtime_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/standin.hpp"

namespace brambleknot::runtime_client {

using namespace model;
namespace {

using testing::Standin;
using testing::StandinOptions;

// The one secret every secret-bearing state carries; later tests search rendered errors and
// answers for exactly this text.
constexpr std::string_view kSecret = "cli-session-7f3a9c";

// Fixed tenant, project, user and process ids with an optional secret, so a row's bool picks
// between the plain and the wrapped request form; value() assumes each id is accepted by create.
AdapterState state_for(bool with_secret) {
    AdapterState state;
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    if (with_secret) state.session_secret = std::string(kSecret);
    return state;
}

// The script maps an operation name, or "*" as the second test uses for every operation, to one
// step or an array of steps; the tests rely on array steps being served one per request in order,
// and callers check ok() before use.
Standin scripted_standin(Json operations) {
    StandinOptions options;
    options.script = {{"operations", std::move(operations)}};
    return Standin(std::move(options));
}

// Without a secret the payload goes out unchanged; with one it is nested under request next to the
// secret, and the rows show actor_user, project and tenant dropped while process and type stay.
// Payloads lacking those members, even a bare array, are nested as they are.
TEST(RuntimeClientTest, ClientUserRequestWrapsOnlyWithASecret) {
    const Json payload = {{"actor_user", "ada"}, {"process", "vp-0123456789ab"}, {"project", "orchard"},
                          {"tenant", "acme"}, {"type", "list_task_snapshots"}};
    struct Row {
        bool secret;
        Json payload;
        std::string expected;  // compact text, members in ascending order
    };
    const std::vector<Row> rows = {
        {false, payload,
         R"({"actor_user":"ada","process":"vp-0123456789ab","project":"orchard","tenant":"acme","type":"list_task_snapshots"})"},
        {true, payload,
         R"({"request":{"process":"vp-0123456789ab","type":"list_task_snapshots"},"session_secret":"cli-session-7f3a9c","type":"authenticated"})"},
        {true, {{"type", "list_processes"}}, R"({"request":{"type":"list_processes"},"session_secret":"cli-session-7f3a9c","type":"authenticated"})"},
        {true, Json::array({1}), R"({"request":[1],"session_secret":"cli-session-7f3a9c","type":"authenticated"})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_compact(client_user_request(state_for(row.secret), row.payload)), row.expected);
    }
}

TEST(RuntimeClientTest, QueriesTravelInTheEnvelopeOverFreshConnections) {
    Standin standin = scripted_standin({{"*", {{"answer", {{"type", "ok"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    struct Row {
        bool secret;
        bool snapshots;  // else the process status
        std::string endpoint_scheme;
        std::string envelope;
    };
    const std::vector<Row> rows = {
        {false, true, "",
         R"({"authentication":{"kind":"none"},"operation":"list_task_snapshots","payload":{"actor_user":"ada","process":"vp-0123456789ab","project":"orchard","tenant":"acme","type":"list_task_snapshots"},"protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})"},
        {true, true, "http://",
         R"({"authentication":{"kind":"cli_session","request_operation":"list_task_snapshots","session":true},"operation":"authenticated","payload":{"request":{"process":"vp-0123456789ab","type":"list_task_snapshots"},"session_secret":"cli-session-7f3a9c","type":"authenticated"},"protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})"},
        {false, false, "http://",
         R"({"authentication":{"kind":"none"},"operation":"list_processes","payload":{"actor_user":"ada","project":"orchard","tenant":"acme","type":"list_processes"},"protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})"},
        {true, false, "",
         R"({"authentication":{"kind":"cli_session","request_operation":"list_processes","session":true},"operation":"authenticated","payload":{"request":{"type":"list_processes"},"session_secret":"cli-session-7f3a9c","type":"authenticated"},"protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})"},
    };
    for (const auto& row : rows) {
        const AdapterState state = state_for(row.secret);
        const std::string endpoint = row.endpoint_scheme + standin.address();
        // Only success is checked here; what was actually sent is compared afterwards from the
        // Standin's records.
        const bool answered = row.snapshots ? fetch_task_snapshots(endpoint, state).has_value()
                                            : fetch_current_process_status(endpoint, state).has_value();
        EXPECT_TRUE(answered) << row.envelope;
    }
    const auto records = standin.records();
    // One record per request, kept in call order, so records[i] belongs to rows[i].
    ASSERT_EQ(records.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(to_compact(records[i]["envelope"]), rows[i].envelope);
        EXPECT_TRUE(records[i]["problem"].is_null()) << records[i]["problem"];
        // One connection per request: no two requests share one.
        EXPECT_EQ(records[i]["connection"], i + 1);
    }
}

// Only an object whose type is exactly "error" becomes a failure, using its message when that is a
// string and a fixed text otherwise, with no causes. "ERROR", a missing type, an empty object or
// an array all come back as the same Json.
TEST(RuntimeClientTest, ErrorAnswersBecomeErrorsAndOtherAnswersPassUnchanged) {
    struct Row {
        std::string operation_answer_name;
        Json answer;
        std::optional<std::string> error;  // the error's one-line text, or a success
    };
    const std::vector<Row> rows = {
        {"message", {{"type", "error"}, {"message", "process vp-0123456789ab is unknown"}},
         "process vp-0123456789ab is unknown"},
        {"no_message", {{"type", "error"}}, "coordinator returned an error"},
        {"number_message", {{"type", "error"}, {"message", 5}}, "coordinator returned an error"},
        {"other_type", {{"type", "ERROR"}, {"snapshots", Json::array()}}, std::nullopt},
        {"no_type", {{"snapshots", Json::array({{{"task", "t-1"}}})}}, std::nullopt},
        {"empty", Json::object(), std::nullopt},
        {"array", Json::array({"error"}), std::nullopt},
    };
    // One step per row, so the i-th call below receives row i's answer.
    Json steps = Json::array();
    for (const auto& row : rows) steps.push_back({{"answer", row.answer}});
    Standin standin = scripted_standin({{"list_task_snapshots", steps}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (const auto& row : rows) {
        auto answer = fetch_task_snapshots(standin.address(), state_for(false));
        if (row.error) {
            ASSERT_FALSE(answer) << row.operation_answer_name;
            EXPECT_EQ(answer.error().one_line(), *row.error);
            EXPECT_TRUE(answer.error().causes().empty());
        } else {
            ASSERT_TRUE(answer) << row.operation_answer_name << ": " << answer.error().one_line();
            EXPECT_EQ(*answer, row.answer);
        }
    }
}

// A status is the whole answer plus a copy of the first "processes" element whose "process" string
// equals the own id exactly. A missing or non-array list, non-object elements, a non-string id, a
// different case, a trailing space or a wrong member name give no entry but still succeed. The
// last row skips vp-other and takes n 1 over the later n 2.
TEST(RuntimeClientTest, ProcessStatusPicksTheFirstEntryOfTheOwnProcess) {
    const std::string own = "vp-0123456789ab";
    const Json first = {{"process", own}, {"connected_nodes", {"dap-node"}}, {"n", 1}};
    struct Row {
        Json answer;
        std::optional<Json> entry;
    };
    const std::vector<Row> rows = {
        {Json::object(), std::nullopt},
        {{{"processes", Json::object()}}, std::nullopt},
        {{{"processes", "vp-0123456789ab"}}, std::nullopt},
        {{{"processes", Json::array()}}, std::nullopt},
        {{{"processes",
           {1, {{"process", 1}}, {{"process", "VP-0123456789AB"}}, {{"process", own + " "}}, {{"name", own}}}}},
         std::nullopt},
        {{{"processes", {{{"process", "vp-other"}}, first, {{"process", own}, {"n", 2}}}}}, first},
    };
    Json steps = Json::array();
    for (const auto& row : rows) steps.push_back({{"answer", row.answer}});
    // An extra step after the rows, so the call after the loop gets a coordinator error and the
    // whole status call fails instead of returning an empty entry.
    steps.push_back({{"error", "tenant acme is suspended"}});
    Standin standin = scripted_standin({{"list_processes", steps}});
    ASSERT_TRUE(standin.ok()) << standin.error();

    for (const auto& row : rows) {
        auto status = fetch_current_process_status(standin.address(), state_for(false));
        ASSERT_TRUE(status) << status.error().one_line();
        EXPECT_EQ(status->answer, row.answer);
        EXPECT_EQ(status->entry, row.entry) << to_compact(row.answer);
        if (status->entry) {
            // The entry is a copy, not a view into the answer.
            (*status->entry)["n"] = 99;
            EXPECT_EQ(status->answer["processes"][1]["n"], 1);
        }
    }
    auto refused = fetch_current_process_status(standin.address(), state_for(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), "tenant acme is suspended");

    // find_own_process_entry returns a pointer into the given array at the first match, or
    // nullptr; a prefix of the id does not match.
    const Json list = {{{"process", own}, {"n", 1}}, {{"process", own}, {"n", 2}}};
    const auto& entries = list.get_ref<const Json::array_t&>();
    EXPECT_EQ(find_own_process_entry(entries, own), &entries[0]);
    EXPECT_EQ(find_own_process_entry(entries, "vp-0123456789a"), nullptr);
}

// Transport failures keep their own wording, and is_unreachable is true only where the request
// cannot have reached a coordinator; the secret never appears in a rendered error.
TEST(RuntimeClientTest, TransportErrorsPassUnchangedAndNeverShowTheSecret) {
    Standin standin = scripted_standin({{"list_task_snapshots", {{"close", true}}},
                                        {"list_processes", {{"status", 500}, {"raw", "{}"}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // A loopback socket bound to port 0 gets a free port from the system but never listens, so
    // connecting to it is refused; getsockname reads back the chosen port.
    const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(refusing, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // `unreachable`: nothing can have reached a coordinator (the error says so, so that nothing
    // is sent to undo it).
    struct Row {
        std::string endpoint;
        bool snapshots;
        std::string error;  // empty: the HTTP client's own wording, not compared
        bool unreachable;
    };
    // Plain http to a non-loopback address fails before sending. The refused port fails on connect
    // both bare and over HTTP. The Standin closes without answering snapshot requests and answers
    // status requests with 500, and those two did reach it, so they are not unreachable.
    const std::vector<Row> rows = {
        {"http://10.1.2.3:8080", true, "insecure remote coordinator endpoint is forbidden: http://10.1.2.3:8080",
         true},
        {refused, true,
         "coordinator transport I/O failed: Connection refused (os error 111): Connection refused (os error 111)", true},
        {"http://" + refused, true, "", true},
        {standin.address(), true, "coordinator closed the local control session without a response", false},
        {"http://" + standin.address(), false,
         "coordinator HTTP request failed: http://" + standin.address() + "/api/v1/control: status code 500", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.endpoint);
        const AdapterState state = state_for(true);
        Error error = row.snapshots ? fetch_task_snapshots(row.endpoint, state).error()
                                    : fetch_current_process_status(row.endpoint, state).error();
        if (!row.error.empty()) {
            EXPECT_EQ(error.one_line(), row.error);
        }
        EXPECT_EQ(error.is_unreachable(), row.unreachable);
        // render() is checked rather than one_line(), so the secret is kept out of the full error
        // text as well.
        EXPECT_EQ(error.render().find(kSecret), std::string::npos);
    }
    ::close(refusing);
    // The secret went out only inside the wrappers of the two requests that reached the stand-in.
    const auto records = standin.records();
    // Only the last two rows connect to the Standin; the others fail before or at connecting.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record["wrapper"]["session_secret"], kSecret);
}

// What a coordinator sends back is read with the secret its request carried already hidden, in
// every string value (never a member name) and in the error of an error answer or of an answer
// the JSON reader refused, even one cut inside the secret; without a secret nothing changes.
TEST(RuntimeClientTest, AnAnswerIsReadWithTheSecretItsRequestCarriedHidden) {
    const std::string secret(kSecret);
    // A raw body that stops two characters before the end of the secret and never closes its
    // string, so the JSON reader fails inside the secret.
    const std::string cut = R"({"type":"error","message":"cut )" + secret.substr(0, secret.size() - 2);
    // The reader's expected message: the column is one past the body's length, and its last-read
    // excerpt already shows the partial secret as [redacted], so even a cut secret is hidden.
    const std::string reader = "[json.exception.parse_error.101] parse error at line 1, column " +
                               std::to_string(cut.size() + 1) +
                               ": syntax error while parsing value - invalid string: missing closing quote; "
                               "last read: '\"cut [redacted]'";
    struct Row {
        std::string name;
        Json step;
        Result<Json> hidden;  // what the request returns with a secret
        std::optional<Json> plain;  // and without one, when that differs
    };
    // The secret appears as a whole value, as a member name and inside a longer string; hiding
    // replaces it only in values, so the member name stays and "x secret" becomes "x [redacted]".
    const Json echo = {{"type", "task_snapshots"}, {"snapshots", Json::array({{{"task", secret}, {secret, "x " + secret}}})}};
    const std::vector<Row> rows = {
        {"an answer that repeats it", {{"answer", echo}},
         Json{{"type", "task_snapshots"},
              {"snapshots", Json::array({{{"task", "[redacted]"}, {secret, "x [redacted]"}}})}},
         echo},
        {"an error answer that repeats it", {{"error", "refused " + secret}}, fail("refused [redacted]"), std::nullopt},
        {"an answer cut inside it", {{"raw", cut}}, fail(Error("coordinator transport JSON failed: " + reader, {reader})),
         std::nullopt},
    };
    // A result as text, so that a failure shows what differs.
    const auto shown = [](const Result<Json>& result) {
        // Both sides become text, with errors rendered in full, so a mismatch prints what differs.
        return result ? to_compact(*result) : "error: " + result.error().render();
    };
    // A fresh Standin per scheme, since each one uses up its steps.
    for (const std::string scheme : {"", "http://"}) {
        Json steps = Json::array();
        for (const Row& row : rows) {
            steps.push_back(row.step);
            // A row with a plain result is requested twice, first with the secret and then without
            // it, so its step is queued twice in that order.
            if (row.plain) steps.push_back(row.step);
        }
        Standin standin = scripted_standin({{"list_task_snapshots", steps}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        for (const Row& row : rows) {
            SCOPED_TRACE(scheme + row.name);
            EXPECT_EQ(shown(fetch_task_snapshots(scheme + standin.address(), state_for(true))), shown(row.hidden));
            if (row.plain) {
                EXPECT_EQ(shown(fetch_task_snapshots(scheme + standin.address(), state_for(false))), shown(*row.plain));
            }
        }
    }
}

}  // namespace
}  // namespace brambleknot::runtime_client
