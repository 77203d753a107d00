/*
 * Describes the service's two calls as one table of selectors, argument kinds and size limits, and
 * lets a client make them through it. Each proxy method picks its entry by enum value, sends its
 * arguments and hands the reply's values to the callback as optional strings.
 */
#include "updater/service/updating.h"

#include <variant>

namespace kivo::updater {

namespace {

using transport::ArgKind;
using transport::Value;

// Reply texts carry messages that may name a path: bounded well inside a frame.
constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// Null becomes nullopt, while an empty string stays a present value.
std::optional<std::string> optionalText(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

}  // namespace

// The entries must stand in the order of UpdatingMethod, since the proxy indexes methods by it.
const transport::Interface& updatingInterface() {
    static const transport::Interface interface{
        "Updating",
        {
            {kPrepareSelector,
             {{ArgKind::string, transport::kMaxPathBytes}},
             {{ArgKind::optionalString, 64}, {ArgKind::optionalString, kMaxMessageBytes}}},
            {kCommitSelector,
             {{ArgKind::string, transport::kMaxPathBytes}, {ArgKind::int32, 0}},
             {{ArgKind::optionalString, kMaxMessageBytes}}},
        }};
    return interface;
}

bool UpdatingProxy::prepare(
    const std::string& path,
    const std::function<void(std::optional<std::string> token, std::optional<std::string> error)>& reply) {
    // Capturing reply by reference relies on call blocking until the reply has run.
    return connection_.call(updatingInterface().methods[prepareMethod], {path},
                            [&](const std::vector<Value>& values) { reply(optionalText(values[0]), optionalText(values[1])); });
}

bool UpdatingProxy::commit(const std::string& token, int32_t pid,
                           const std::function<void(std::optional<std::string> error)>& reply) {
    return connection_.call(updatingInterface().methods[commitMethod], {token, pid},
                            [&](const std::vector<Value>& values) { reply(optionalText(values[0])); });
}

}  // namespace kivo::updater
