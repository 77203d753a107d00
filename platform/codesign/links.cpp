// Resolving a bundle's symbolic links inside the bundle, as a resolver confined
// to the bundle's directory would: component by component, following the
// bundle's own links, with a hop limit.
#include "platform/codesign/internal.h"

namespace kivo::codesign::detail {

namespace {

// Calls f for every component of a path text (empty ones included).
template <typename F>
void forEachComponent(std::string_view path, F&& f) {
    size_t start = 0;
    while (true) {
        size_t end = path.find('/', start);
        f(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

}  // namespace

LinkTree::LinkTree() { nodes_.emplace_back(); }

bool LinkTree::add(std::string_view path, std::optional<std::string_view> linkTarget) {
    if (!validRelativePath(path)) return false;
    size_t node = 0;
    forEachComponent(path, [&](std::string_view name) {
        auto it = nodes_[node].children.find(name);
        if (it != nodes_[node].children.end()) {
            node = it->second;
            return;
        }
        nodes_.emplace_back();
        nodes_.back().parent = node;
        nodes_[node].children.emplace(std::string(name), nodes_.size() - 1);
        node = nodes_.size() - 1;
    });
    if (linkTarget) {
        nodes_[node].link = true;
        nodes_[node].target.assign(*linkTarget);
    }
    return true;
}

// Resolves the link at node from its directory. hops counts the links followed
// below this one, so following it costs hops + 1. depth counts the links being
// resolved around this one: each is one hop of the outermost resolution, so a
// depth at the limit decides that one without deciding this one ("cut": not
// remembered).
LinkTree::Outcome LinkTree::resolveNode(size_t link, int depth) {
    Node& n = nodes_[link];
    if (n.state == Node::done) return n.outcome;
    if (n.state == Node::resolving) return {LinkResolution::tooManyLinks, {}, kMaxLinkHops + 1, false};
    if (depth >= kMaxLinkHops) return {LinkResolution::tooManyLinks, {}, kMaxLinkHops + 1, true};
    n.state = Node::resolving;
    Outcome out{LinkResolution::inside, Position{n.parent, 0}, 0, false};
    if (n.target.empty() || n.target.front() == '/') out.verdict = LinkResolution::outside;
    std::string_view target = n.target;
    forEachComponent(target, [&](std::string_view name) {
        if (out.verdict != LinkResolution::inside || out.cut || name.empty() || name == ".") return;
        Position& at = out.at;
        if (name == "..") {
            if (at.missingDepth > 0) {
                --at.missingDepth;
            } else if (at.node == 0) {
                out.verdict = LinkResolution::outside;
            } else {
                at.node = nodes_[at.node].parent;
            }
            return;
        }
        if (at.missingDepth > 0) {
            ++at.missingDepth;
            return;
        }
        auto it = nodes_[at.node].children.find(name);
        if (it == nodes_[at.node].children.end()) {
            // Not in the bundle: nothing below it can be a link; ".." steps back.
            at.missingDepth = 1;
            return;
        }
        if (!nodes_[it->second].link) {
            at.node = it->second;
            return;
        }
        Outcome inner = resolveNode(it->second, depth + 1);
        out.cut = inner.cut;
        out.hops += inner.hops + 1;
        if (inner.verdict != LinkResolution::inside) {
            out.verdict = inner.verdict;
        } else if (out.hops + 1 > kMaxLinkHops) {  // this link counts too
            out.verdict = LinkResolution::tooManyLinks;
        } else {
            at = inner.at;
        }
    });
    Node& again = nodes_[link];
    again.state = out.cut ? Node::unresolved : Node::done;
    if (!out.cut) again.outcome = out;
    return out;
}

LinkResolution LinkTree::resolve(std::string_view linkPath) {
    size_t node = 0;
    bool found = validRelativePath(linkPath);
    if (found) {
        forEachComponent(linkPath, [&](std::string_view name) {
            if (!found) return;
            auto it = nodes_[node].children.find(name);
            if (it == nodes_[node].children.end()) {
                found = false;
            } else {
                node = it->second;
            }
        });
    }
    if (!found || !nodes_[node].link) return LinkResolution::inside;
    Outcome out = resolveNode(node, 0);
    return out.cut ? LinkResolution::tooManyLinks : out.verdict;
}

}  // namespace kivo::codesign::detail
