// SPDX-License-Identifier: MIT
#include "serve_http.h"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "serve_assets.h"
#include "serve_console.h"
#include "serve_httplib.h"

namespace zqtool::serve {

namespace {

using httplib::Request;
using httplib::Response;

// The added newline keeps the body non-empty even for an empty message, and the error handler in
// install_routes leaves an answer with a body as it is.
void plain(Response &res, int status, const std::string &message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void reply(Response &res, const json &body) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

// "name" of "name:port", "[::1]:port", "name".
std::string host_name(const std::string &host) {
  // "[::1]:8080" gives "::1"; with no closing bracket the text comes back whole, bracket included.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  // With no colon, find gives npos and the whole text is kept. An IPv6 address without brackets,
  // such as "::1", is cut at its first colon to an empty name, which host_allowed refuses.
  return host.substr(0, host.find(':'));
}

// The checks every request passes before any route: the Host, the token,
// and for a POST its origin and content type. Refused requests get a 4xx.
httplib::Server::HandlerResponse check(const Guard &guard, const Request &req, Response &res) {
  const auto allowed = [&](const std::string &host) { return host_allowed(guard, host); };
  // get_header_value reads just the first value, so a second Host would go by unchecked.
  if (req.get_header_value_count("Host") != 1) {
    plain(res, 400, "a request needs exactly one Host header");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!allowed(req.get_header_value("Host"))) {
    plain(res, 403, kForeignHost);
    return httplib::Server::HandlerResponse::Handled;
  }
  // The header wins when both are given: a wrong header is refused even if the query's token is
  // right. The query form serves requests that cannot set headers, such as opening the page or an
  // EventSource.
  const std::string token = req.has_header("X-Zq-Token") ? req.get_header_value("X-Zq-Token")
                                                         : req.get_param_value("token");
  if (!same_secret(token, guard.token)) {
    plain(res, 401, kNeedToken);
    return httplib::Server::HandlerResponse::Handled;
  }
  // GET and HEAD skip the origin checks below, so a route that acts on a device has to be a POST.
  if (req.method != "GET" && req.method != "HEAD") {
    const std::string origin = req.get_header_value("Origin");
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    const bool foreign_origin =
        !origin.empty() && (origin.rfind("http://", 0) != 0 || !allowed(origin.substr(7)));
    // "same-site" is refused too, because a page on another port of the same host counts as
    // same-site. A missing header, "same-origin" and "none" pass.
    if (foreign_origin || site == "cross-site" || site == "same-site") {
      plain(res, 403, "cross-origin requests are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    // An HTML form cannot send this content type, and a script on another origin needs a preflight
    // to do so. Matching the prefix lets "application/json; charset=utf-8" through.
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      plain(res, 415, "the body must be JSON (Content-Type: application/json)");
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

json body_of(const Request &req) {
  // With exceptions off, a parse failure, an empty body included, gives a discarded value that is
  // turned into a 400 here.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded())
    throw ApiError(400, "the body is not valid JSON");
  // Callers look up keys with contains() and value(), which need an object.
  if (!body.is_object())
    throw ApiError(400, "the body must be a JSON object");
  return body;
}

// A handler whose ApiError becomes its status and plain message.
template <typename F> httplib::Server::Handler api(F f) {
  // The handler keeps a copy of f, but what f captured by reference must outlive the server.
  // Exceptions other than ApiError leave this wrapper.
  return [f](const Request &req, Response &res) {
    try {
      // f runs before reply touches the response, so a throw leaves nothing half written for plain
      // to undo.
      reply(res, f(req));
    } catch (const ApiError &e) {
      plain(res, e.status, e.what());
    }
  };
}

std::string page_of(const json &page) {
  // The limit counts bytes, not characters on screen. An empty name is accepted and selects the
  // API's own choice.
  if (!page.is_string() || page.get<std::string>().size() > 64)
    throw ApiError(400, "page must be a name of at most 64 characters");
  return page.get<std::string>();
}

json write_of(Console &console, const Guard &guard, const Request &req) {
  // Checked before the body is read, so a read-only console gives 403 even for a malformed
  // request.
  if (guard.read_only)
    throw ApiError(403, "this console is read-only (--read-only): writes are refused");
  const json body = body_of(req);
  const auto field = [&](const char *name) {
    // Indexing a const object with an absent key is undefined, so the key is looked for first.
    if (!body.contains(name))
      throw ApiError(400, fmt::format("{} is missing", name));
    return body[name];
  };
  const json id = field("id"), reg = field("register"), value = field("value");
  // The type test comes first because get throws an exception other than ApiError on a string. The
  // range is tested as long long, before the narrowing to int below: 4294967297 would otherwise
  // become ID 1.
  if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 253)
    throw ApiError(400, "id must be a whole number in 0..253");
  if (!reg.is_string())
    throw ApiError(400, "register must be a register name");
  if (!value.is_number_integer())
    throw ApiError(400, "value must be a whole number");
  if (body.contains("confirm") && !body["confirm"].is_boolean())
    throw ApiError(400, "confirm must be true or false");
  // An absent "confirm" counts as not confirmed.
  const bool confirmed = body.contains("confirm") && body["confirm"].get<bool>();
  return console.write(id.get<int>(), reg.get<std::string>(), value.get<long long>(), confirmed);
}

} // namespace

bool host_allowed(const Guard &guard, const std::string &host) {
  // Only the request's name is lowercased, so guard.hosts must hold lowercase names without ports
  // or brackets.
  std::string name = host_name(host);
  for (char &c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty())
    return false;
  // Any loopback address (all of 127.0.0.0/8 is this machine's): a page
  // whose origin is an address, not a name, cannot be another site's.
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127)
    return true;
  if (name == "::1")
    return true;
  return std::find(guard.hosts.begin(), guard.hosts.end(), name) != guard.hosts.end();
}

bool same_secret(const std::string &a, const std::string &b) {
  // Differing lengths set diff at once, yet the loop still runs over the shorter length. Each
  // differing byte adds bits that no later byte can clear. Two empty strings compare equal, so the
  // guard's token must not be empty.
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

// The routes keep references to console, hub and guard, so all three must outlive the server.
void install_routes(httplib::Server &server, Console &console, Hub &hub, const Guard &guard) {
  server.set_payload_max_length(kMaxBody);
  // This runs before a route is matched, so unknown paths need the token too.
  server.set_pre_routing_handler(
      [&guard](const Request &req, Response &res) { return check(guard, req, res); });
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request &, Response &res) {
    // Answers already written by plain keep their own message; only the library's bare errors get
    // one here.
    if (!res.body.empty())
      return httplib::Server::HandlerResponse::Unhandled;
    plain(res, res.status,
          res.status == 404   ? "no such route"
          : res.status == 413 ? fmt::format("the body is larger than {} bytes", kMaxBody)
                              : "the request was refused");
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.Get("/", [](const Request &, Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; worker-src 'self'; img-src data: blob:");
    res.set_content(page(), "text/html; charset=utf-8");
  });
  // The live events' worker that the pages of one browser share.
  server.Get("/worker.js", [](const Request &, Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'; connect-src 'self'");
    const std::string_view script = asset("worker.js");
    res.set_content(std::string(script), "text/javascript; charset=utf-8");
  });
  server.Get("/api/bus", api([&](const Request &) {
               json bus = console.bus();
               bus["read_only"] = guard.read_only;
               bus["streams"] = hub.listeners(); // live event streams open
               return bus;
             }));
  server.Get("/api/devices", api([&](const Request &) { return console.devices(); }));
  server.Get("/api/faults", api([&](const Request &) { return console.faults(); }));
  server.Post("/api/scan", api([&](const Request &) { return console.scan(); }));
  // The pattern admits one to three digits, so stoi can neither fail nor overflow.
  server.Get(R"(/api/devices/(\d{1,3})/registers)", api([&](const Request &req) {
               // ?live=1: the page's refresh of a shown table, not traced
               return console.registers(std::stoi(req.matches[1]),
                                        req.get_param_value("live") != "1");
             }));
  server.Post("/api/sweep", api([&](const Request &req) {
                const json body = body_of(req);
                // value() falls back only when the key is absent; a present key of another type
                // comes through and is tested next.
                const json every = body.value("every_id", json(false));
                if (!every.is_boolean())
                  throw ApiError(400, "every_id must be true or false");
                return console.sweep(body.value("ids", json()), body.value("bauds", json()),
                                     every.get<bool>());
              }));
  server.Post("/api/write", api([&](const Request &req) { return write_of(console, guard, req); }));
  // Each page plots its own choice (?page= / "page": its name; none: the
  // API's own).
  server.Get("/api/plot", api([&](const Request &req) {
               return console.plot(page_of(json(req.get_param_value("page"))));
             }));
  server.Post("/api/plot", api([&](const Request &req) {
                const json body = body_of(req);
                if (!body.contains("series"))
                  throw ApiError(400, "series is missing");
                return console.set_plot(body["series"], page_of(body.value("page", json(""))));
              }));
  // Live events: samples, trace entries, device lists. Each stream reads
  // the shared ring from its own place; a closed browser ends its stream at
  // the next write.
  server.Get("/api/events", [&hub](const Request &, Response &res) {
    // The library calls the provider repeatedly, so the stream's position lives on the heap,
    // shared by the provider's copies.
    auto next = std::make_shared<std::uint64_t>(hub.end());
    res.set_header("Cache-Control", "no-store");
    // Paired with the leave() in the release callback below, which runs once the response is
    // finished with; the count of open streams depends on both.
    hub.join();
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, next](size_t, httplib::DataSink &sink) {
          std::string chunk = hub.take(*next, std::chrono::milliseconds(1000));
          if (hub.closed())
            return false;
          // A line starting with a colon is a comment that event stream clients ignore. Writing
          // one after a quiet second lets a vanished client be noticed even when no events come.
          if (chunk.empty())
            chunk = ": idle\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [&hub](bool) { hub.leave(); });
  });
}

} // namespace zqtool::serve
