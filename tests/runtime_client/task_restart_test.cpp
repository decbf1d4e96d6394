/*
 * These tests feed JSON answers to parse_task_restart_response and compare what comes back. The
 * answers start from kAccepted and are changed with accepted_with. The first test expects full,
 * bare and refused answers to become the matching TaskRestartResponse. The second test expects
 * each broken answer to fail with the error for the first member the parser checks. Optional
 * members of another kind are read as absent, while required members of the wrong kind are
 * reported as missing.
 */
#include <gtest/gtest.h>

#include "runtime_client/debug_protocol.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::runtime_client {
namespace {

using debug_protocol::parse_task_restart_response;

// A complete accepted answer with valid values for every member the parser reads.
const Json kAccepted = {{"type", "task_restart"},
                        {"accepted", true},
                        {"restarted_task_instance", "compile-linux-1"},
                        {"restarted_attempt_id", "compile-linux-1@2"},
                        {"clean_boundary_available", true},
                        {"requires_whole_process_restart", false},
                        {"active_task", false},
                        {"completed_event_observed", false},
                        {"message", "task compile-linux-1 restarts as attempt compile-linux-1@2"}};

// kAccepted with members replaced; null removes one.
Json accepted_with(const Json& changes) {
    Json answer = kAccepted;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // Because a null value means "remove", no row can put a JSON null into a member.
        if (it.value().is_null()) {
            answer.erase(it.key());
        } else {
            answer[it.key()] = it.value();
        }
    }
    return answer;
}

TEST(ParseTaskRestartResponse, ReadsEveryMember) {
    // The members not set here keep their defaults, and the test expects those to equal the false
    // values in kAccepted.
    TaskRestartResponse full;
    full.accepted = true;
    full.restarted_task_instance = TaskInstanceId::create("compile-linux-1").value();
    full.restarted_attempt_id = "compile-linux-1@2";
    full.clean_boundary_available = true;
    full.message = "task compile-linux-1 restarts as attempt compile-linux-1@2";

    // Used both when the optional members are absent and when they are of another kind, such as 7
    // or false.
    TaskRestartResponse bare = full;
    bare.restarted_task_instance.reset();
    bare.restarted_attempt_id.reset();

    // Leaves accepted at its default, while the matching answer says false and adds an "unread"
    // member that the parser must ignore.
    TaskRestartResponse refused;
    refused.requires_whole_process_restart = true;
    refused.active_task = true;
    refused.completed_event_observed = true;
    refused.message = "the main task restarts with its process";

    struct Row {
        std::string name;
        Json answer;
        TaskRestartResponse expected;
    };
    const std::vector<Row> rows = {
        {"all members", kAccepted, full},
        {"neither optional member",
         accepted_with({{"restarted_task_instance", nullptr}, {"restarted_attempt_id", nullptr}}), bare},
        {"optional members of other kinds", accepted_with({{"restarted_task_instance", 7}, {"restarted_attempt_id", false}}),
         bare},
        {"a refusal parses like any answer",
         {{"accepted", false},
          {"clean_boundary_available", false},
          {"requires_whole_process_restart", true},
          {"active_task", true},
          {"completed_event_observed", true},
          {"message", "the main task restarts with its process"},
          {"unread", {1, 2}}},
         refused},
    };
    for (const Row& row : rows) {
        Result<TaskRestartResponse> response = parse_task_restart_response(row.answer);
        // ASSERT stops the loop at the first row that fails to parse.
        ASSERT_TRUE(response) << row.name << ": " << response.error().one_line();
        EXPECT_EQ(*response, row.expected) << row.name;
    }
}

TEST(ParseTaskRestartResponse, StopsAtTheFirstMissingMember) {
    const std::string missing = "coordinator task restart response did not include ";
    struct Row {
        Json answer;
        std::string error;
    };
    // The expected errors follow the parser's order: "accepted" first, then the task instance's
    // validity before "clean_boundary_available", and "message" last. A value of the wrong kind
    // ("true", 0, an array) is reported as missing, and an array or null answer reports "accepted"
    // missing.
    const std::vector<Row> rows = {
        {accepted_with({{"accepted", nullptr}}), missing + "accepted"},
        // "accepted" comes first, whatever else is wrong.
        {accepted_with({{"accepted", "true"}, {"message", nullptr}, {"restarted_task_instance", ""}}),
         missing + "accepted"},
        {accepted_with({{"restarted_task_instance", ""}, {"clean_boundary_available", nullptr}}),
         "TaskInstanceId cannot be empty"},
        {accepted_with({{"restarted_task_instance", " \t"}}), "TaskInstanceId cannot be empty"},
        {accepted_with({{"clean_boundary_available", nullptr}, {"message", nullptr}}),
         missing + "clean_boundary_available"},
        {accepted_with({{"requires_whole_process_restart", 0}}), missing + "requires_whole_process_restart"},
        {accepted_with({{"active_task", "false"}}), missing + "active_task"},
        {accepted_with({{"completed_event_observed", nullptr}}), missing + "completed_event_observed"},
        {accepted_with({{"message", Json::array({"restarted"})}}), missing + "message"},
        {Json::array({kAccepted}), missing + "accepted"},
        {Json(nullptr), missing + "accepted"},
    };
    for (const Row& row : rows) {
        Result<TaskRestartResponse> response = parse_task_restart_response(row.answer);
        // Prints the compact JSON so a failing row can be identified.
        ASSERT_FALSE(response) << to_compact(row.answer);
        EXPECT_EQ(response.error().one_line(), row.error) << to_compact(row.answer);
    }
}

}  // namespace
}  // namespace brambleknot::runtime_client
