/*
 * Checks that RequestBroker and ConnectedInfo write trace lines for a timeout, a refused request
 * and a parse. TraceLines gathers the lines through a custom sink, and trace_broker_failures runs
 * the scenario in a child process under EXPECT_EXIT. The child writes a rules file, sets up the
 * trace context before any traced call, and triggers each failure against a scripted test server.
 * It then shuts tracing down and exits with a code that tells whether every expected line was
 * seen.
 */
#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/context_builder.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/message.h"
#include "ipc_tools/request_broker.h"
#include "test_server/test_server.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace ipc_tools {
namespace {

using common::diagnostics::tracing::ActiveTraceContext;
using common::diagnostics::tracing::ContextBuilder;

// Trace contexts are fixed per process at first use, so the scenario runs
// in a child process of its own with the broker's domains sent to a
// collecting sink.
class TraceLines {
public:
    // The lambda captures this, so the TraceLines object must outlive the trace context; the
    // scenario shuts the context down before lines leaves scope.
    ContextBuilder::CustomSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_lines_mutex);
            m_lines.push_back(line);
        };
    }
    // Prints the missing fragment to stderr. Because the checks are chained with &&, only the
    // first missing line is reported.
    bool contains(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        for (const auto& line : m_lines) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        std::cerr << "missing trace line: " << fragment << "\n";
        return false;
    }

private:
    std::mutex m_lines_mutex;
    std::vector<std::string> m_lines;
};

void trace_broker_failures() {
    // The process id in the file name keeps concurrent runs from sharing one rules file.
    const auto rules =
            std::filesystem::temp_directory_path() / ("broker_trace_" + std::to_string(::getpid()));
    std::ofstream(rules.string()) << "ipc_tools::RequestBroker custom\n"
                                     "kelvix::ipc_tools::RequestBroker custom\n"
                                     "ipc_tools::ConnectedInfo custom\n";
    TraceLines lines;
    // The sink and config file must be set before initialise, since the trace contexts are fixed
    // at first use.
    ContextBuilder::instance()
            .set_custom_sink(lines.sink())
            .set_config_file(rules.string())
            .initialise();

    test_server::TestServer server;
    RequestBroker broker;
    // The short timeout plus the scripted silence makes GET_CONFIGS time out. The TimeoutError is
    // ignored because only the trace lines matter.
    broker.prepare_connection(server.address(), 50);
    server.script_silence(test_server::RequestKind::GET_CONFIGS);
    Message silent(GET_CONFIGS, "", 0, "");
    Message reply;
    try {
        broker.send_request(silent, reply);
    } catch (const TimeoutError&) {
    }
    // With a longer timeout the server answers CONNECT with BAD_REQUEST and the reason "why",
    // which the expected trace line includes.
    broker.prepare_connection(server.address(), 2000);
    server.script_refusal(test_server::RequestKind::CONNECT, test_server::ReplyCode::BAD_REQUEST,
                          "why");
    Message connect(CONNECT, "", 0, "c:>a=1");
    try {
        broker.send_request(connect, reply);
    } catch (const BadRequest&) {
    }
    ConnectedInfo::parse(">client_uid=u");
    // Shuts tracing down before the lines are read, so the sink no longer appends while they are
    // checked.
    ActiveTraceContext::instance().shut_down();
    std::filesystem::remove(rules);

    const bool all = lines.contains("kelvix::ipc_tools::RequestBroker::send_request [ENTER]") &&
            lines.contains("kelvix::ipc_tools::RequestBroker::send_request [TRACE]  GET_CONFIGS") &&
            lines.contains("num events: 0. zmq::pollitem_t: socket[") &&
            lines.contains(
                    "ipc_tools::RequestBroker::send_request [TRACE]  "
                    "Timeout waiting for reply to request: GET_CONFIGS") &&
            lines.contains("ipc_tools::RequestBroker::prepare_connection [ENTER]") &&
            lines.contains(
                    "ipc_tools::RequestBroker::fetch_and_validate_reply [TRACE]  "
                    "Bad request message: CONNECT. why") &&
            lines.contains("ipc_tools::ConnectedInfo::parse [TRACE]  >client_uid=u");
    // The parent process sees only the exit status, so the outcome is reported as exit code 0 or
    // 1.
    std::exit(all ? 0 : 1);
}

TEST(RequestBrokerTraceTest, FailuresAreTracedInTheBrokersDomain) {
    // Runs the scenario in a child process and passes only on exit code 0; any stderr text is
    // accepted.
    EXPECT_EXIT(trace_broker_failures(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ipc_tools
