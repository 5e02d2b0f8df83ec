// The audit trail, in a program of its own: the first listener of a process chooses the audit file.
#include "kvt/messages.hpp"
#include "relayTestSupport.hpp"

#include <orka/relay/audit.hpp>
#include <orka/relay/curveKeys.hpp>
#include <orka/relay/errors.hpp>

#include <zorix/logging/logging.hpp>
#include <zorix/testSupport/files.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>
#include <regex>
#include <sstream>

namespace {

using namespace orka::relay;
using namespace orka::relay::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using zorix::testSupport::ReadFile;
using zorix::testSupport::ScratchDirectory;

std::vector<std::string> linesOf(const std::string& text) {
    // Only '\n' ends a line here, so a carriage return or a Unicode separator stays inside its
    // line, where the check for printable characters finds it.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Sends one request as any client could, whatever its texts hold, and waits for its reply.
kvt::Reply requestRaw(zmq::context_t& context, const std::string& endpoint, const std::string& path,
                      const std::string& operation) {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    // Without this, ending the context could wait for messages that were never delivered.
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 10'000);
    dealer.connect(endpoint);
    // The request is encoded by hand, so no check in the client library can stop odd texts before
    // they reach the server. The third field is 10 s in nanoseconds. The argument holds a newline
    // too: if it got into the audit unescaped, the count of lines would be wrong.
    const std::string request = kvt::encode(kvt::Request{
        1, 0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(10s)).count(), path,
        operation, "argument\nWARN forged"});
    dealer.send(zmq::buffer(request));
    zmq::message_t reply;
    // An empty result means that the 10 s receive time-out has passed.
    if (!dealer.recv(reply)) {
        throw std::runtime_error("no reply from " + endpoint);
    }
    return kvt::decodeReply(reply.to_string_view());
}

// The audit goes to a pipe that the test does not read, so that the server's writes stop once the pipe
// is full: every reply that has come must have its line in the pipe by then.
TEST(AuditTrail, EveryCommandIsInTheFileBeforeItsReplyLeaves) {
    ScratchDirectory directory;
    const std::string auditPipe = (directory / "audit.log").string();
    ASSERT_EQ(::mkfifo(auditPipe.c_str(), 0600), 0);
    // The reader has to be there before the server opens the pipe for writing; O_NONBLOCK lets
    // this open return without a writer.
    const int audit = ::open(auditPipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(audit, 0);
    TestServer server("kvt.rr://127.0.0.1:0/", {{"kvt.audit.file", auditPipe}});
    server.start();
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    // Half a second without a reply is taken as the sign that the server has stopped at the full
    // pipe; this ends the receiving loop below.
    dealer.set(zmq::sockopt::rcvtimeo, 500);
    dealer.connect("tcp://127.0.0.1:" + std::string(server.server->getUri().port()));
    // More lines than the pipe holds, sent at once so that the server takes many in one go.
    constexpr int commands = 3'000;
    // Each line takes more than 110 bytes, so 3,000 lines need over 330,000, while a Linux pipe
    // holds 65,536 by default: fewer than 600 lines fit.
    for (int id = 1; id <= commands; ++id) {
        dealer.send(zmq::buffer(kvt::encode(kvt::Request{static_cast<std::uint64_t>(id), 0, 60'000'000'000, "/test",
                                                         "echo", "argument"})));
    }
    int replies = 0;
    for (zmq::message_t reply; dealer.recv(reply);) {
        ++replies;
    }
    int waiting = 0;
    // FIONREAD tells how many bytes are waiting without taking them out, so the server stays
    // blocked while the replies are compared with the lines.
    ASSERT_EQ(::ioctl(audit, FIONREAD, &waiting), 0);
    std::string lines(static_cast<std::size_t>(waiting), '\0');
    ASSERT_EQ(::read(audit, lines.data(), lines.size()), waiting);
    EXPECT_GT(replies, 0);
    // If every reply had come, the server would never have been held up, and the comparison below
    // would pass even if lines were written after their replies.
    EXPECT_LT(replies, commands) << "the pipe took every line: it shows nothing";
    // More lines than replies are fine: a line may be written whose reply has not left yet. A last
    // line cut off by the full pipe has no newline and is not counted.
    EXPECT_LE(replies, std::count(lines.begin(), lines.end(), '\n'));

    // The server ends only once it could write what it holds.
    std::thread drain([audit] {
        std::array<char, 4096> buffer{};
        pollfd readable{audit, POLLIN, 0};
        // Ends when the writer has closed the pipe, where read returns 0, or after a second
        // without data.
        while (::poll(&readable, 1, 1'000) > 0 && ::read(audit, buffer.data(), buffer.size()) > 0) {
        }
    });
    // The drain must already be running here, since closing and joining wait for the held lines to
    // be written. The descriptor is closed only after the drain has ended.
    server.server->close();
    server.serving.join();
    drain.join();
    ::close(audit);
}

// Two servers of one process write to the same file: first come the two refused keys, then one
// line for each raw request. As each request waits for its reply before the next is sent, the line
// of cases[i] is lines[2 + i].
TEST(AuditTrail, HoldsOneEscapedLinePerCommandWhateverItsLevelAndNamesEveryRefusedKey) {
    ScratchDirectory directory;
    for (const char* name : {"server", "operator", "stranger", "intruder"}) {
        curve::writeKeyFiles(curve::generateKeyPair(name), directory.Path());
    }
    // Only the operator's key is allowed; the other two clients have valid key pairs that are not
    // on the list.
    directory.Write("allowed", ReadFile(directory / "operator.pub"));
    const std::string auditFile = (directory / "audit.log").string();

    TestServer curveServer("kvt.rr://127.0.0.1:0/", {{"kvt.curve.secretKeyFile", (directory / "server.key").string()},
                                                     {"kvt.curve.allowedClientsFile", (directory / "allowed").string()},
                                                     {"kvt.audit.file", auditFile}});
    curveServer.start();
    const std::string serverKey = curve::readPublicKeyFile(directory / "server.pub").key;
    // Two keys from one address within the warning interval: each is named.
    for (const char* name : {"stranger", "intruder"}) {
        auto relay = loadRelay("kvt", {});
        auto client = clientOf(*relay, curveServer.serviceUri(), {std::make_shared<rr::qos::ReplyTime>(10s)},
                               {{"kvt.curve.secretKeyFile", (directory / (std::string(name) + ".key")).string()},
                                {"kvt.curve.serverKey", serverKey}});
        EXPECT_THROW(client->call("echo", "let me in").get(), AccessRefused) << name;
    }

    TestServer plainServer("kvt.rr://127.0.0.1:0/", {{"kvt.audit.file", auditFile}});
    plainServer.start();
    // Port 0 lets the system choose, so the real port is known only once the server has started.
    const std::string endpoint = "tcp://127.0.0.1:" + std::string(plainServer.server->getUri().port());
    struct Case {
        const char* what;
        std::string path;
        std::string operation;
        kvt::ReplyStatus status;
    };
    // Only the first case names an existing operation and path exactly. The others differ by
    // characters that could break a line, hide text or reorder it on a screen, and must be
    // answered with an error yet still be audited.
    const Case cases[] = {
        {"a command", "/test", "echo", kvt::ReplyStatus::ok},
        {"a newline", "/test", "echo\n2026-12-14T05:00:00.000Z INFO  'admin' from 10.0.0.1 calls Exit",
         kvt::ReplyStatus::middlewareError},
        {"a carriage return", "/test", "echo\rINFO  forged", kvt::ReplyStatus::middlewareError},
        {"an escape sequence", "/test", "\x1b[2K\x1b[1Aecho", kvt::ReplyStatus::middlewareError},
        {"a C1 next line", "/test", "echo\u0085INFO forged", kvt::ReplyStatus::middlewareError},
        {"a right-to-left override", "/test", "echo\u202etixE", kvt::ReplyStatus::middlewareError},
        {"a zero-width space", "/test", "ec\u200bho", kvt::ReplyStatus::middlewareError},
        {"bytes that are not UTF-8", "/test", "echo\xc0\x8a\xff", kvt::ReplyStatus::middlewareError},
        {"a newline in the path", "/te\nINFO forged", "echo", kvt::ReplyStatus::middlewareError},
        {"a line separator in the path", "/test\u2028INFO forged", "echo", kvt::ReplyStatus::middlewareError},
    };
    zmq::context_t context;
    for (const Case& c : cases) {
        EXPECT_EQ(requestRaw(context, endpoint, c.path, c.operation).status, c.status) << c.what;
    }

    // What a SetLogLevel of the audit logger would do: the commands after it are written all the same.
    zorix::componentFramework::GetLogger(auditLoggerName).setLogLevel(log4cplus::OFF_LOG_LEVEL);
    // This is the last expected line, and it counts only if the command is written although the
    // logger is off.
    EXPECT_EQ(requestRaw(context, endpoint, "/test", "echo").status, kvt::ReplyStatus::ok);

    const std::vector<std::string> lines = linesOf(ReadFile(auditFile));
    // 2 refused keys, 10 cases and 1 command after the level change make 13; a line break that got
    // through unescaped would add to them.
    ASSERT_EQ(lines.size(), 2 + std::size(cases) + 1) << ReadFile(auditFile);
    // After the stamp and the padded level only printable ASCII may follow, so control characters
    // and every byte from 0x80 up must have been escaped.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO |WARN ) [\x20-\x7e]+)");
    for (const std::string& text : lines) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
    for (const char* name : {"stranger", "intruder"}) {
        EXPECT_THAT(lines, testing::Contains(HasSubstr("Refused the key " +
                                                       curve::readPublicKeyFile(directory / (std::string(name) + ".pub")).key +
                                                       " from 127.0.0.1")))
            << name;
    }
    EXPECT_THAT(lines[2], HasSubstr("INFO  a client without key from 127.0.0.1 calls echo of /test at 'kvt.rr://127.0.0.1:"));
    // The doubled backslash in these literals stands for one in the file: the newline appears as
    // the four characters \x0a.
    EXPECT_THAT(lines[3], HasSubstr("calls echo\\x0a2026-12-14T05:00:00.000Z INFO  'admin' from 10.0.0.1 calls Exit of "
                                    "/test at"));
    // The operation is repeated in the reason for the refusal, which has to be escaped as well.
    EXPECT_THAT(lines[3], HasSubstr(": refused, no operation 'echo\\x0a2026"));
    // cases[5]: a character beyond ASCII that is valid UTF-8 is written as its code point, not
    // byte by byte.
    EXPECT_THAT(lines[7], HasSubstr("calls echo\\u202etixE of /test"));
    EXPECT_THAT(lines[10], HasSubstr("calls echo of /te\\x0aINFO forged at '"));
    // An unknown path is refused before the operation matters: echo exists, but not at this path.
    EXPECT_THAT(lines[10], HasSubstr(": refused, no service there"));
}

}  // namespace
