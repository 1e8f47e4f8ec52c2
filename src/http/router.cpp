/*
 * Builds a trie of path segments from the registered patterns: each node holds literal children
 * keyed by segment text, one parameter child shared by every "{name}" at that depth, and the
 * routes whose pattern ends there. Serve first redirects unclean paths, then splits the raw path
 * and walks the trie depth-first, literals before the parameter, taking the first node that has a
 * route for the method (or a GET route for HEAD) and storing the parameter values in the request.
 * Without one, it tries prefix handlers, then answers 405 with "Allow" or falls to the not-found
 * handler. The table sits behind a shared_ptr, so handlers made by AsHandler see the same routes.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace tavi::http {

namespace {

// paramNames[i] names the i-th value that walk collects, so a route's names line up with the
// parameter segments of the path that reached its node.
struct Route {
  std::string method;
  Handler handler;
  RouteTraits traits;
  std::vector<std::string> paramNames;  // in the order of the pattern's "{name}" segments
};

// The transparent comparator lets walk look up a string_view segment without building a
// std::string. Routes differing only in parameter names ("/a/{x}" and "/a/{y}") reach the same
// node.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::vector<Route> routes;
};

struct Prefix {
  std::string method;
  std::string prefix;
  Handler handler;
};

// Segments of a path after its leading "/": "/" → {""}, "/a/b/" → {"a", "b", ""}.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  // Only one leading slash is removed, so "//a" yields {"", "a"}.
  if (path.starts_with('/')) path.remove_prefix(1);
  return text::Split(path, "/");
}

bool isParam(std::string_view seg) {
  // "{}" is too short to be a parameter and is treated as a literal segment.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// A request path's segments, unescaped. Views into the raw path unless a segment holds an
// escape, which is rare: the common request allocates nothing here.
struct Segments {
  std::vector<std::string> unescaped;
  std::vector<std::string_view> views;
};

void splitRequestPath(std::string_view raw, Segments& out) {
  out.views = segmentsOf(raw);
  // Splitting the raw path before unescaping keeps an escaped slash ("%2F") inside one segment.
  if (raw.find('%') == std::string_view::npos) return;
  out.unescaped.reserve(out.views.size());  // no reallocation: the views below point into it
  for (auto& seg : out.views) {
    std::string u;
    // A segment whose escape fails to decode is matched as its raw text.
    if (!Unescape(seg, false, u)) u = std::string(seg);
    out.unescaped.push_back(std::move(u));
    // The view now points into the stored string, which is why the reserve above must hold every
    // segment.
    seg = out.unescaped.back();
  }
}

// Depth-first over the trie, literal children before the parameter child, so the full matches
// come out in order of preference. `visit` returns true to stop.
template <class Visit>
bool walk(const Node& node, const std::vector<std::string_view>& segs, size_t i,
          std::vector<std::string_view>& values, Visit& visit) {
  // All segments are consumed; the visitor decides whether this node has a usable route, and a
  // false return lets the search backtrack.
  if (i == segs.size()) return visit(node, values);
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    if (walk(*it->second, segs, i + 1, values, visit)) return true;
  }
  // The parameter child never matches an empty segment, so "/rooms/" does not reach a
  // "/rooms/{id}" route.
  if (node.param && !segs[i].empty()) {
    values.push_back(segs[i]);
    bool stop = walk(*node.param, segs, i + 1, values, visit);
    // Popping keeps values at one entry per parameter on the current path while backtracking.
    values.pop_back();
    if (stop) return true;
  }
  return false;
}

// Whether CleanPath would change `path`: an empty, "." or ".." segment (a trailing slash is
// kept by CleanPath, so it does not count).
bool needsCleaning(std::string_view path) {
  // A path without a leading slash is always cleaned, since CleanPath adds one.
  if (!path.starts_with('/')) return true;
  size_t start = 1;
  // The bound includes path.size(), so the segment after the last "/" is checked too; for "/a/"
  // that segment is empty with end == size and is allowed.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    if (seg.empty() && end != path.size()) return true;
    start = end + 1;
  }
  return false;
}

void addAllowed(std::set<std::string>& allowed, const std::string& method) {
  // Mirrors dispatch, where a GET route also answers HEAD.
  allowed.insert(method);
  if (method == "GET") allowed.insert("HEAD");
}

}  // namespace

struct Router::Table {
  Node root;
  std::vector<Prefix> prefixes;  // longest first
  Handler notFound = NotFound;
  bool mismatchNotFound = false;
};

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RouteTraits traits) {
  Node* node = &table_->root;
  std::vector<std::string> names;
  for (auto seg : segmentsOf(pattern)) {
    if (isParam(seg)) {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = node->literal.find(seg);
      if (it == node->literal.end()) {
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  // The check runs on the final node only, so "/a/{x}" after "/a/{y}" with the same method aborts
  // as well.
  for (const auto& r : node->routes) {
    if (r.method == method) {
      std::fprintf(stderr, "http: route %.*s %.*s registered twice\n",
                   static_cast<int>(method.size()), method.data(),
                   static_cast<int>(pattern.size()), pattern.data());
      std::abort();
    }
  }
  node->routes.push_back(Route{std::string(method), std::move(h), traits, std::move(names)});
}

void Router::HandlePrefix(std::string_view method, std::string_view prefix, Handler h) {
  auto& list = table_->prefixes;
  list.push_back(Prefix{std::string(method), std::string(prefix), std::move(h)});
  // Stable sort keeps registration order among prefixes of equal length; Serve takes the first
  // whose method fits.
  std::stable_sort(list.begin(), list.end(), [](const Prefix& a, const Prefix& b) {
    return a.prefix.size() > b.prefix.size();
  });
}

void Router::SetNotFound(Handler h) { table_->notFound = std::move(h); }

void Router::SetMethodMismatchNotFound(bool on) { table_->mismatchNotFound = on; }

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto seg : segmentsOf(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // A path ending in "." or ".." names a directory, so it keeps a trailing slash: "/a/b/.." gives
  // "/a/". The size check stops "/" from becoming "//".
  bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

std::optional<RouteTraits> Router::Traits(const Request& r) const {
  Segments segs;
  splitRequestPath(r.RawPath(), segs);
  std::optional<RouteTraits> found;
  std::vector<std::string_view> values;
  auto visit = [&](const Node& node, const std::vector<std::string_view>&) {
    for (const auto& route : node.routes) {
      // Takes the first route at the node, in registration order, that has the method or is a GET
      // asked with HEAD; no clean-path redirect is made first.
      if (route.method == r.Method() || (r.Method() == "HEAD" && route.method == "GET")) {
        found = route.traits;
        return true;
      }
    }
    return false;
  };
  walk(table_->root, segs.views, 0, values, visit);
  return found;
}

void Router::Serve(Request& r, ResponseWriter& w) const {
  const Table& t = *table_;
  const std::string& method = r.Method();
  // The "*" target of an OPTIONS request is never redirected.
  if (r.Path() != "*" && needsCleaning(r.Path())) {
    std::string clean = CleanPath(r.Path());
    if (clean != r.Path()) {
      // Path() is decoded, so the clean form is escaped again before it goes into Location, and
      // the query is carried over unchanged.
      std::string url = EscapePath(clean);
      if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
      Redirect(r, w, url, 301);
      return;
    }
  }

  Segments segs;
  splitRequestPath(r.RawPath(), segs);

  const Route* found = nullptr;
  std::vector<const Node*> known;  // nodes whose routes matched the path but not the method
  std::vector<std::string_view> values;
  auto visit = [&](const Node& node, const std::vector<std::string_view>& vals) {
    // A node with no routes is only a step towards longer patterns and is passed over.
    if (node.routes.empty()) return false;
    const Route* exact = nullptr;
    const Route* get = nullptr;
    for (const auto& route : node.routes) {
      if (route.method == method) exact = &route;
      if (route.method == "GET") get = &route;
    }
    // HEAD falls back to the GET route only when the node has no HEAD route of its own.
    const Route* chosen = exact ? exact : (method == "HEAD" ? get : nullptr);
    if (chosen == nullptr) {
      // The search goes on, so a less-preferred branch can still serve: with only POST on
      // "/rooms/all" and GET on "/rooms/{id}", "GET /rooms/all" reaches the {id} route.
      known.push_back(&node);
      return false;
    }
    found = chosen;
    for (size_t i = 0; i < found->paramNames.size() && i < vals.size(); ++i) {
      // Parameters are stored in the request before the handler runs.
      r.SetPathParam(found->paramNames[i], std::string(vals[i]));
    }
    return true;
  };
  walk(t.root, segs.views, 0, values, visit);

  if (found != nullptr) {
    found->handler(r, w);
    return;
  }

  bool pathKnown = !known.empty();
  std::set<std::string> allowed;
  for (const Node* node : known) {
    for (const auto& route : node->routes) addAllowed(allowed, route.method);
  }

  for (const auto& p : t.prefixes) {
    // Prefixes are matched against the decoded path, unlike routes, which use the raw segments.
    if (!r.Path().starts_with(p.prefix)) continue;
    if (p.method.empty() || p.method == method || (method == "HEAD" && p.method == "GET")) {
      p.handler(r, w);
      return;
    }
    // A prefix that fits the path but not the method marks the path as known, so the answer
    // becomes 405 rather than 404.
    pathKnown = true;
    addAllowed(allowed, p.method);
  }

  if (pathKnown && !t.mismatchNotFound) {
    std::string allow;
    // std::set keeps the methods sorted and unique, giving e.g. "GET, HEAD, POST".
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  t.notFound(r, w);
}

Handler Router::AsHandler() const {
  // The lambda holds the shared table, so it stays valid after this Router is gone and sees routes
  // registered on it later.
  return [table = table_](Request& r, ResponseWriter& w) { Router(table).Serve(r, w); };
}

}  // namespace tavi::http
