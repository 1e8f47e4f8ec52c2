// Routing through a live server: pattern precedence, HEAD, 405, prefixes and composition.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "http/router.h"

namespace tavi::http::testing {
namespace {

// Answers "<name> <params...>" so each case can see which route took it.
Handler Named(std::string name) {
  // Only parameters with a non-empty value are appended, in the order id, action, hash. A route
  // that binds none answers with its bare name. For example, "/rooms/7/open" on the room route
  // gives "room id=7 action=open".
  return [name](Request& r, ResponseWriter& w) {
    std::string body = name;
    for (const char* p : {"id", "action", "hash"}) {
      if (!r.PathParam(p).empty()) body += std::string(" ") + p + "=" + r.PathParam(p);
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(body);
  };
}

// The value the panel prefix wrapper stores on the request. The /api/panel/me handler reads it
// back by its type.
struct Staff {
  std::string name;
};

TEST(Router, ChoosesRoutesLikeTheApplicationNeeds) {
  Router panel;
  panel.Handle("GET", "/api/panel/me", [](Request& r, ResponseWriter& w) {
    const Staff* s = r.Value<Staff>();
    w.Write(s ? "me " + s->name : "me nobody");
  });
  panel.SetNotFound(Named("panel404"));

  Router top;
  // Both POST patterns match "/rooms/all/open". The cases expect the literal segment "all" to win
  // over {id}. PUT on the same path has only the parameter route, so it binds id=all.
  top.Handle("POST", "/rooms/all/{action}", Named("all"));
  top.Handle("POST", "/rooms/{id}/{action}", Named("room"));
  top.Handle("PUT", "/rooms/{id}/{action}", Named("room-put"));
  top.Handle("GET", "/api/health", Named("health"));
  top.Handle("GET", "/media/{hash}", Named("media"));
  top.Handle("POST", "/api/panel/login", Named("login"));
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    // The panel router is mounted under "/api/panel/" for five methods. The wrapper stores a Staff
    // before delegating, so panel handlers find it. The exact POST "/api/panel/login" is still
    // expected to beat this prefix.
    top.HandlePrefix(m, "/api/panel/", [h = panel.AsHandler()](Request& r, ResponseWriter& w) {
      r.SetValue(Staff{"budi"});
      h(r, w);
    });
  }
  // These prefixes are GET only. Any other method on a path with no match gets 405, with an Allow
  // header built from the GET routes. For example, POST "/anything/else" gives "GET, HEAD".
  top.HandlePrefix("GET", "/api/", Named("api404"));
  top.HandlePrefix("GET", "/", Named("static"));
  TestServer srv(top.AsHandler());

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  // An empty allow means no Allow value is expected. "/media/a%2Fb" checks that an encoded slash
  // stays inside the hash parameter. "/media/" has an empty hash segment and falls through to the
  // static prefix.
  const Case cases[] = {
      {"POST", "/rooms/all/open", 200, "all action=open", ""},
      {"POST", "/rooms/7/open", 200, "room id=7 action=open", ""},
      {"PUT", "/rooms/all/open", 200, "room-put id=all action=open", ""},
      {"GET", "/api/health", 200, "health", ""},
      {"POST", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/rooms/7/open", 405, "Method Not Allowed\n", "GET, HEAD, POST, PUT"},
      {"POST", "/anything/else", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/media/a%2Fb", 200, "media hash=a/b", ""},
      {"GET", "/media/", 200, "static", ""},
      {"POST", "/api/panel/login", 200, "login", ""},
      {"GET", "/api/panel/me", 200, "me budi", ""},
      {"DELETE", "/api/panel/unknown", 200, "panel404", ""},
      {"GET", "/api/unknown", 200, "api404", ""},
      {"GET", "/ujian", 200, "static", ""},
  };
  auto c = srv.Client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    HttpResponse r = c.Request(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Allow"), tc.allow);
  }

  // HEAD takes the GET route and carries the length, but no body.
  HttpResponse head = c.Request("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  // This is the length of the GET body "health", sent even though HEAD carries no body.
  EXPECT_EQ(head.Header("Content-Length"), "6");
  EXPECT_EQ(head.body, "");
  // The connection is still in step after the bodiless answer.
  EXPECT_EQ(c.Get("/api/health").body, "health");

  // A path that is not clean is redirected to its clean form, query kept.
  HttpResponse moved = c.Get("/x/../api//health?a=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/api/health?a=1");
}

TEST(Router, UnknownPathWithoutFallbackIs404) {
  Router r;
  r.Handle("GET", "/known", Named("known"));
  TestServer srv(r.AsHandler());
  auto c = srv.Client();
  HttpResponse resp = c.Get("/unknown");
  EXPECT_EQ(resp.status, 404);
  // Without a fallback, the router answers with its built-in plain-text 404.
  EXPECT_EQ(resp.body, "404 page not found\n");
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Request, QueryHeadersAndPeer) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.Path() + "|" + r.Query("attempt") + "|" + r.Query("x") + "|" +
            std::to_string(r.QueryValues("x").size()) + "|" + r.Header().Get("authorization") +
            "|" + (r.RemoteAddr().starts_with("127.0.0.1:") ? "peer" : r.RemoteAddr()));
  });
  auto c = srv.Client();
  // Both "+" and "%20" decode to a space. The repeated x yields two values, and Query returns the
  // first. The malformed "%zz" under another key does not spoil the rest. Header lookup ignores
  // the case of the name.
  HttpResponse resp = c.Get("/a%20b/c?attempt=12&x=a+b&x=c%20d&bad=%zz",
                            {{"AUTHORIZATION", "Bearer t0k"}});
  EXPECT_EQ(resp.body, "/a b/c|12|a b|2|Bearer t0k|peer");
}

TEST(Response, HeaderValuesLoseCRAndLF) {
  TestServer srv([](Request&, ResponseWriter& w) {
    // Only the CR and LF bytes are removed. The injected text stays inside this one header's
    // value, so no Set-Cookie header appears.
    w.Header().Set("X-Name", "a\r\nSet-Cookie: evil=1");
    w.Header().Set("Content-Disposition", "attachment; filename=\"x\ny.zip\"");
    w.Write("ok");
  });
  auto c = srv.Client();
  HttpResponse r = c.Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Name"), "aSet-Cookie: evil=1");
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"xy.zip\"");
  EXPECT_EQ(r.body, "ok");
}

}  // namespace
}  // namespace tavi::http::testing
