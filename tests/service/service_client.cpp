// A client of the background service for the tests. Runs the operations given
// on its command line over one connection and prints one JSON line per call:
//   kivo-service-client [--fd N] OP...
//   OP: prepare PATH | commit TOKEN PID (TOKEN "@": the last prepared token)
//       | exec PROGRAM (exec it with the connection and the remaining OPs)
//       | handover PROGRAM (start it with the connection and the remaining OPs, wait, end)
//       | become UID (switch this process to that uid and gid, no groups)
//       | stop (stop this process with SIGSTOP: a client that connected and hangs)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/transport/client.h"
#include "updater/constants.h"
#include "updater/service/updating.h"

using namespace kivo;

namespace {

void print(const nlohmann::json& line) {
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

nlohmann::json text(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

std::vector<std::string> withConnection(const std::string& program, int fd, const std::vector<std::string>& rest) {
    std::vector<std::string> argv{program, "--fd", std::to_string(fd)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

[[noreturn]] void execProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("execv");
    std::_Exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    updater::initConstants();
    std::vector<std::string> ops(argv + 1, argv + argc);
    transport::ClientConnection connection(updater::constants().label, updater::constants().teamRequirement);
    std::string connectionError;
    connection.setErrorHandler([&](const Error& error) { connectionError = error.message; });
    std::size_t i = 0;
    if (ops.size() >= 2 && ops[0] == "--fd") {
        connection.adopt(UniqueFd(std::atoi(ops[1].c_str())));
        i = 2;
    } else {
        connection.resume();
    }
    updater::UpdatingProxy proxy(connection);
    std::string lastToken;
    for (; i < ops.size(); ++i) {
        const std::string& op = ops[i];
        if (op == "prepare" && i + 1 < ops.size()) {
            nlohmann::json line{{"op", "prepare"}, {"replied", false}};
            const bool replied = proxy.prepare(ops[++i], [&](std::optional<std::string> token, std::optional<std::string> error) {
                line["replied"] = true;
                line["token"] = text(token);
                line["error"] = text(error);
                if (token) lastToken = *token;
            });
            if (!replied) line["connectionError"] = connectionError;
            print(line);
        } else if (op == "commit" && i + 2 < ops.size()) {
            const std::string token = ops[i + 1] == "@" ? lastToken : ops[i + 1];
            const int32_t pid = static_cast<int32_t>(std::atol(ops[i + 2].c_str()));
            i += 2;
            nlohmann::json line{{"op", "commit"}, {"replied", false}};
            const bool replied = proxy.commit(token, pid, [&](std::optional<std::string> error) {
                line["replied"] = true;
                line["error"] = text(error);
            });
            if (!replied) line["connectionError"] = connectionError;
            print(line);
        } else if (op == "become" && i + 1 < ops.size()) {
            const auto id = static_cast<uid_t>(std::atol(ops[++i].c_str()));
            if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return 4;
        } else if (op == "stop") {
            ::raise(SIGSTOP);
        } else if ((op == "exec" || op == "handover") && i + 1 < ops.size()) {
            const int fd = connection.fd();
            if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) return 3;
            const auto next = withConnection(ops[i + 1], fd, std::vector<std::string>(ops.begin() + static_cast<long>(i) + 2, ops.end()));
            if (op == "exec") execProgram(next);
            const pid_t child = ::fork();
            if (child == 0) execProgram(next);
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        } else {
            std::fprintf(stderr, "usage: kivo-service-client [--fd N] (prepare PATH | commit TOKEN PID | exec PROGRAM | handover PROGRAM | become UID | stop)...\n");
            return 2;
        }
    }
    return 0;
}
