/*
 * Serves the lab's HTTP endpoints and the /lab control routes that inspect and steer them.
 * RegisterServices ties the routes to one shared Services object, whose handlers work on the
 * LabState passed in. A service request is stored before it is refused or answered. Most answers
 * leave through Answer, which applies the fault set for the path; refusals, 404s and redirects
 * bypass it and so use up no fault. The control routes store no request of their own: they read
 * the store, set or clear faults, or change the gateway settings.
 */
#include "lab/webservices/LabServices.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "lab/webservices/Md5Text.h"
#include "lab/webservices/ResultsBody.h"

namespace {

// How long the site's slow object keeps its client waiting.
constexpr int kSlowObjectMs = 1000;

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

// Takes the query as it was sent, escapes included, because the digest of a download request is
// computed over this text and not over the decoded parameters. Without a "?" the result is empty.
std::string RawQuery(const Request& req) {
  std::size_t at = req.target.find('?');
  return at == std::string::npos ? std::string() : req.target.substr(at + 1);
}

std::string HeaderLines(const Request& req) {
  std::string lines;
  for (const auto& [name, value] : req.headers) {
    // The HTTP library adds these four entries to the headers itself; they describe the connection
    // and are not lines of the request.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    lines += name + ": " + value + "\r\n";
  }
  return lines;
}

// The content depends on the position alone, so a client can check what it received: the bytes
// start 7, 38, 69, and the pattern repeats after 256. The count must not be negative, which the
// callers check before they come here.
std::string GeneratedBytes(long long count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return bytes;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string* content) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  content->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// A file name handed in by a client may not leave its folder.
bool IsPlainFileName(const std::string& name) {
  // The name ".." holds no slash, so the test of the first character is what refuses it; other
  // names with a leading dot are refused with it.
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.front() != '.';
}

std::string JsonText(std::string_view text) {
  std::string out = "\"";
  char escaped[8];
  // The unsigned type matters: as a negative char, a byte such as 0xC3 would be sign-extended and
  // print more than four hex digits.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Single quotes pass unchanged, so the result fits element text and double-quoted attributes only.
std::string HtmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class Services {
 public:
  explicit Services(LabState& state) : state_(state) {}

  // -1 when the request carries no digest, else whether it matches.
  int CheckDigest(const Request& req, const std::string& payload) const {
    if (!req.has_header("Content-MD5")) return -1;
    // The digest covers the payload followed directly by the salt. The payload is the raw body for
    // a POST and the raw query for a file download. The comparison is exact, so the case of the
    // hex digits counts.
    return req.get_header_value("Content-MD5") == Md5Text(payload + state_.salt) ? 1 : 0;
  }

  // Refuses a request whose digest is wrong, or missing while digests are required
  // for it (file downloads are never signed by the agents).
  bool RefusedForDigest(int digestOk, Response& res, bool signedByAgents = true) const {
    // A wrong digest is refused even where none is required; a missing one (-1) is refused only if
    // the option is on and the agents sign this kind of request.
    if (digestOk == 0 || (digestOk < 0 && signedByAgents && state_.options.requireDigest)) {
      res.status = 403;
      res.set_content(digestOk == 0 ? "request digest mismatch\r\n" : "request digest missing\r\n", "text/plain");
      return true;
    }
    return false;
  }

  // Stores the request and returns the ID under which its final status can be added later.
  // Handlers that check no digest pass -1, the same value as for a missing one. OnPost passes its
  // own header text because it alters the request's headers before it gets here.
  long long Record(const Request& req, const std::string& body, int digestOk,
                   const std::vector<DecodedTable>& tables = {}, const std::vector<MultipartPart>& parts = {},
                   const std::string* headers = nullptr) {
    ReceivedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.query = RawQuery(req);
    record.headers = headers ? *headers : HeaderLines(req);
    record.contentMd5 = req.get_header_value("Content-MD5");
    record.digestOk = digestOk;
    record.body = body;
    record.remote = req.remote_addr;
    return state_.store.Record(record, tables, parts);
  }

  // The answer with the endpoint's fault switch applied.
  void Answer(const Request& req, Response& res, std::string body, const char* contentType, bool withDigest) {
    // Taking the fault uses up one of its counted uses, so this must run once per answer. The
    // lookup is by path without the query.
    std::optional<Fault> fault = state_.faults.Take(req.path);
    Fault f = fault.value_or(Fault{});
    if (f.delayMs > 0) state_.faults.Delay(f.delayMs);
    // The order decides when switches are combined: an empty body wins over a generated one, and
    // both come before the digest, which therefore matches the bytes really sent.
    if (f.bodyBytes >= 0) body = GeneratedBytes(f.bodyBytes);
    if (f.emptyBody) body.clear();
    res.status = f.status != 0 ? f.status : 200;

    if (withDigest && f.digest != Fault::Digest::Missing) {
      std::string digest = Md5Text(body + state_.salt);
      // The extra character gives a well-formed digest that does not match the body, so the
      // client's comparison is tested and not its parsing.
      if (f.digest == Fault::Digest::Wrong) digest = Md5Text(body + "~" + state_.salt);
      if (f.digest == Fault::Digest::Uppercase) {
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      res.set_header("Content-MD5", digest);
    }
    if (!f.drop) {
      res.set_content(body, contentType);
      return;
    }
    // Half of the body, then the connection goes away.
    auto shared = std::make_shared<std::string>(std::move(body));
    // The full size is announced as the length, but only half is written before the provider
    // returns false: of 1001 bytes, 500 are sent. The provider runs after this method has
    // returned, so it shares ownership of the body.
    res.set_content_provider(shared->size(), contentType,
                             [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::size_t half = shared->size() / 2;
                               if (offset < half) sink.write(shared->data() + offset, half - offset);
                               return false;
                             });
  }

  void OnPost(const Request& req, Response& res, const ContentReader& reader) {
    // Multipart bodies are read raw too: the digest covers the bytes as sent.
    const std::string contentType = req.get_header_value("Content-Type");
    // Taken before the Content-Type is swapped below, so that the store shows the header the
    // client sent.
    const std::string headers = HeaderLines(req);
    if (req.is_multipart_form_data()) {
      // The library chooses its multipart parser by this header, and that parser would not hand
      // over the raw bytes. The old entry is erased first because the headers can hold several
      // values for one name.
      auto& raw = const_cast<Request&>(req);
      raw.headers.erase("Content-Type");
      raw.headers.emplace("Content-Type", "application/octet-stream");
    }
    std::string body;
    reader([&](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });

    std::vector<DecodedTable> tables;
    std::vector<MultipartPart> parts;
    // Uses the saved type, as the request itself may now say application/octet-stream.
    if (contentType.rfind("multipart/form-data", 0) == 0) {
      parts = ParseMultipart(body, BoundaryOf(contentType));
    } else {
      tables = DecodeResultsBody(body);
    }
    int digestOk = CheckDigest(req, body);
    // Stored before the digest can refuse it, so rejected posts can be inspected too. The status
    // is known only after the answer is built, hence the second call to the store with the ID.
    const long long id = Record(req, body, digestOk, tables, parts, &headers);
    if (!RefusedForDigest(digestOk, res)) Answer(req, res, "OK\r\n", "text/plain", false);
    state_.store.SetAnswered(id, res.status);
  }

  void OnGateway(const Request& req, Response& res) {
    Record(req, {}, -1);
    // The settings text is built before Answer looks at the faults, so an agent without an ID uses
    // up a new number even when a fault then replaces the body.
    Answer(req, res, state_.gateway.Answer(req.remote_addr, req.get_param_value("agent")), "text/plain", false);
  }

  // Configuration and software update: files with their digest over body and salt.
  void OnDigestFile(const Request& req, Response& res, const std::string& folder, const std::string& fallback) {
    int digestOk = CheckDigest(req, RawQuery(req));
    Record(req, {}, digestOk);
    // With a filename the request counts as an unsigned file download, so a missing digest passes;
    // a wrong one is still refused.
    if (RefusedForDigest(digestOk, res, !req.has_param("filename"))) return;
    std::string name = req.has_param("filename") ? req.get_param_value("filename") : fallback;
    std::string content;
    // The name is checked before the path is built from it, and the read is skipped if that check
    // fails.
    if (!IsPlainFileName(name) ||
        !ReadWholeFile(std::filesystem::path(state_.options.dataFolder) / folder / name, &content)) {
      res.status = 404;
      res.set_content("no such file\r\n", "text/plain");
      return;
    }
    Answer(req, res, std::move(content), "application/octet-stream", true);
  }

  void OnSignedPage(const Request& req, Response& res) {
    Record(req, {}, -1);
    // Rebuilt in a fixed order from the decoded values, so the order in the link does not matter.
    // For agent 7 and ts 100 the signed text is "agent_id=7&ts=100" followed by the salt.
    const std::string arguments =
        "agent_id=" + req.get_param_value("agent_id") + "&ts=" + req.get_param_value("ts");
    // A missing parameter reads as empty text, so presence is tested separately from the
    // signature.
    const bool signedOk = req.has_param("agent_id") && req.has_param("ts") &&
                          req.get_param_value("md5") == Md5Text(arguments + state_.salt);
    if (!signedOk) {
      res.status = 403;
      res.set_content("<html><body>Link signature not accepted</body></html>", "text/html");
      return;
    }
    Answer(req, res,
           "<html><body>Signed link accepted for agent " + HtmlText(req.get_param_value("agent_id")) +
               "</body></html>",
           "text/html", false);
  }

  void OnPage(const Request& req, Response& res) {
    Record(req, {}, -1);
    // Without the parameter, -1 selects the small fixed page; text that is not a number reads as 0
    // and gives an empty body.
    long long bytes = req.has_param("bytes") ? std::atoll(req.get_param_value("bytes").c_str()) : -1;
    Answer(req, res, bytes >= 0 ? GeneratedBytes(bytes) : "<html><body>lab page</body></html>", "text/html", false);
  }

  // A small web site for the page test: a page whose objects are of several
  // kinds and sizes, one slow and one missing, referred to in the ways pages do.
  void OnSite(const Request& req, Response& res) {
    Record(req, {}, -1);
    // The plain /site route has no capture group, so the name stays empty and the index page is
    // served; /site/img/b.png gives "img/b.png".
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    if (name.empty() || name == "index.html") {
      // The absolute link repeats the host and port the client used, so it leads back to this
      // server under whatever address it was reached.
      const std::string host = req.get_header_value("Host");
      Answer(req, res,
             "<html><head><script src=\"script.js?v=1\"></script></head><body>\n"
             "<img src=\"a.gif\"> <img src=\"slow.jpg\"> <img SRC=\"/img/b.png\"> <img src=\"photo.jpeg\">\n"
             "<img src=        \"far.gif\"> <img src=\"missing.png\">\n"
             "<img src=\"http://" + host + "/site/abs.gif\">\n</body></html>\n",
             "text/html", false);
      return;
    }
    // Names outside this table get a 404, which is how missing.png on the page comes to be
    // missing. The numbers are sizes in bytes.
    static const std::map<std::string, long long> kObjects = {
        {"a.gif", 1000}, {"img/b.png", 5000}, {"photo.jpeg", 20000}, {"abs.gif", 3000},
        {"slow.jpg", 2000}, {"script.js", 700}, {"file.bin", 100000}};
    auto object = kObjects.find(name);
    if (object == kObjects.end()) {
      res.status = 404;
      res.set_content("not here\r\n", "text/plain");
      return;
    }
    if (name == "slow.jpg") std::this_thread::sleep_for(std::chrono::milliseconds(kSlowObjectMs));
    Answer(req, res, GeneratedBytes(object->second), "application/octet-stream", false);
  }

  void OnRedirect(const Request& req, Response& res) {
    Record(req, {}, -1);
    res.set_redirect(req.get_param_value("to"));
  }

  // Missing parameters read as empty text and then as 0, which for status and delay means no
  // change. For example, path=/config&status=503&count=2 makes the next two answers for /config
  // 503 and then restores normal ones. A new fault replaces the earlier one for the same path.
  void OnSetFault(const Request& req, Response& res) {
    Fault fault;
    fault.status = std::atoi(req.get_param_value("status").c_str());
    fault.emptyBody = req.get_param_value("empty") == "1";
    const std::string digest = req.get_param_value("digest");
    if (digest == "missing") fault.digest = Fault::Digest::Missing;
    if (digest == "wrong") fault.digest = Fault::Digest::Wrong;
    if (digest == "upper") fault.digest = Fault::Digest::Uppercase;
    fault.delayMs = std::atoi(req.get_param_value("delay_ms").c_str());
    fault.drop = req.get_param_value("drop") == "1";
    // Zero is a real size here, so the default must stay when the parameter is absent; the count
    // likewise keeps its default.
    if (req.has_param("bytes")) fault.bodyBytes = std::atoll(req.get_param_value("bytes").c_str());
    if (req.has_param("count")) fault.remaining = std::atoi(req.get_param_value("count").c_str());
    state_.faults.Set(req.get_param_value("path"), fault);
    res.set_content("fault set\r\n", "text/plain");
  }

  void OnSetGateway(const Request& req, Response& res) {
    GatewaySettings& gateway = state_.gateway;
    if (req.has_param("isp")) gateway.SetIsp(req.get_param_value("isp"));
    if (req.has_param("country")) gateway.SetCountry(req.get_param_value("country"));
    if (req.has_param("profile")) gateway.SetProfile(std::atol(req.get_param_value("profile").c_str()));
    if (req.has_param("ip_address")) gateway.SetIpAddress(req.get_param_value("ip_address"));
    if (req.has_param("agent_id")) gateway.SetFixedAgentId(std::atol(req.get_param_value("agent_id").c_str()));
    // Cleared before the new extras are added, so one request can replace the whole set.
    if (req.get_param_value("clear_extra") == "1") gateway.ClearExtras();
    for (const auto& [name, value] : req.params) {
      // The prefix is six characters long: "extra.dns" sets the key "dns". The names extra_count
      // and extra_bytes do not match it and are handled below.
      if (name.rfind("extra.", 0) == 0) gateway.SetExtra(name.substr(6), value);
    }
    // Oversized answers: many keys, or one long value under the key "big".
    if (req.has_param("extra_count")) gateway.AddNumberedExtras(std::atol(req.get_param_value("extra_count").c_str()));
    if (req.has_param("extra_bytes")) {
      long bytes = std::atol(req.get_param_value("extra_bytes").c_str());
      // Limited to 0 through 67108864 bytes (64 MiB); a negative number gives an empty value.
      gateway.SetExtra("big", std::string(static_cast<std::size_t>(std::clamp(bytes, 0L, 64L << 20)), 'x'));
    }
    res.set_content("gateway set\r\n", "text/plain");
  }

  void OnLast(const Request& req, Response& res) {
    std::optional<ReceivedRequest> last = state_.store.Last(req.get_param_value("path"));
    if (!last) {
      res.status = 404;
      return;
    }
    res.set_header("X-Lab-Id", std::to_string(last->id));
    res.set_header("X-Lab-Query", last->query);
    res.set_header("X-Lab-Digest-Ok", std::to_string(last->digestOk));
    const std::string what = req.get_param_value("what");
    if (what == "headers") {
      res.set_content(last->headers, "text/plain");
    } else if (what == "query") {
      res.set_content(last->query, "text/plain");
    } else if (what == "part") {
      std::vector<MultipartPart> parts = state_.store.PartsOf(last->id);
      // A missing index reads as 0, the first part. A negative one becomes a huge unsigned number
      // and fails the range check.
      std::size_t index = static_cast<std::size_t>(std::atoi(req.get_param_value("index").c_str()));
      if (index >= parts.size()) {
        res.status = 404;
        return;
      }
      res.set_header("X-Lab-Part-Name", parts[index].name);
      res.set_header("X-Lab-Part-Filename", parts[index].fileName);
      res.set_content(parts[index].content, "application/octet-stream");
    } else if (what == "cell") {
      for (const DecodedTable& table : DecodeResultsBody(last->body)) {
        if (table.name != req.get_param_value("table")) continue;
        // Rows count from 1 for the caller, so row=1 reads rows[0]. A missing row reads as 0 and
        // finds nothing, and a negative one turns into a number beyond the last row.
        std::size_t row = static_cast<std::size_t>(std::atoi(req.get_param_value("row").c_str()));
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
          // The row range must be tested before rows[row - 1] is touched, and the last test covers
          // rows with fewer cells than there are columns. A miss moves on, so a later table of the
          // same name can still match.
          if (table.columns[c] != req.get_param_value("column") || row < 1 || row > table.rows.size() ||
              c >= table.rows[row - 1].size()) {
            continue;
          }
          res.set_content(UnquoteLiteral(table.rows[row - 1][c]), "text/plain");
          return;
        }
      }
      res.status = 404;
    } else {
      res.set_content(last->body, "application/octet-stream");
    }
  }

  void OnRequestsJson(const Request& req, Response& res) {
    std::string json = "[";
    for (const ReceivedRequest& r : state_.store.All(req.get_param_value("path"))) {
      // Anything beyond the opening bracket means that an earlier request was written and a comma
      // is due.
      if (json.size() > 1) json += ",";
      json += "{\"id\":" + std::to_string(r.id) + ",\"method\":" + JsonText(r.method) +
              ",\"path\":" + JsonText(r.path) + ",\"query\":" + JsonText(r.query) +
              ",\"content_md5\":" + JsonText(r.contentMd5) + ",\"digest_ok\":" + std::to_string(r.digestOk) +
              ",\"remote\":" + JsonText(r.remote) + ",\"headers\":" + JsonText(r.headers) +
              ",\"body\":" + JsonText(r.body) + ",\"tables\":[";
      bool firstTable = true;
      // Decoded afresh from the stored body, so the raw text and its tables in one entry come from
      // the same bytes.
      for (const DecodedTable& table : DecodeResultsBody(r.body)) {
        json += firstTable ? "" : ",";
        firstTable = false;
        json += "{\"name\":" + JsonText(table.name) + ",\"columns\":[";
        for (std::size_t c = 0; c < table.columns.size(); ++c) json += (c ? "," : "") + JsonText(table.columns[c]);
        json += "],\"rows\":[";
        for (std::size_t row = 0; row < table.rows.size(); ++row) {
          json += row ? ",[" : "[";
          for (std::size_t c = 0; c < table.rows[row].size(); ++c) {
            json += (c ? "," : "") + JsonText(UnquoteLiteral(table.rows[row][c]));
          }
          json += "]";
        }
        json += "]}";
      }
      json += "]}";
    }
    res.set_content(json + "]", "application/json");
  }

  void OnOverview(const Request&, Response& res) {
    std::string html = "<html><head><title>Lab web services</title></head><body><h1>Requests received</h1>"
                       "<table border=1><tr><th>id</th><th>method</th><th>path</th><th>query</th>"
                       "<th>digest</th><th>body bytes</th></tr>";
    for (const ReceivedRequest& r : state_.store.All("")) {
      // Method, path and query are the client's own text and are escaped; the other cells are
      // numbers.
      html += "<tr><td>" + std::to_string(r.id) + "</td><td>" + HtmlText(r.method) + "</td><td>" +
              HtmlText(r.path) + "</td><td>" + HtmlText(r.query) + "</td><td>" + std::to_string(r.digestOk) +
              "</td><td>" + std::to_string(r.body.size()) + "</td></tr>";
    }
    res.set_content(html + "</table></body></html>", "text/html");
  }

 private:
  // The only member: handlers keep their working data in locals, and what they share lies behind
  // this reference.
  LabState& state_;
};

}  // namespace

void RegisterServices(httplib::Server& server, LabState& state) {
  // Each handler holds a share of the object, so it lives as long as the server keeps the routes.
  // The state is held by reference only and must outlive them.
  auto services = std::make_shared<Services>(state);
  using namespace std::placeholders;
  // Fits methods that take just a request and a response; OnPost and OnDigestFile need more
  // arguments and get their own lambdas.
  auto bind = [services](auto method) {
    return [services, method](const Request& req, Response& res) { ((*services).*method)(req, res); };
  };

  // The handler form with a content reader leaves the body unread, which lets OnPost collect the
  // raw bytes itself.
  server.Post(R"(/(results|results_user|uptime|environment|failure))",
              [services](const Request& req, Response& res, const ContentReader& reader) {
                services->OnPost(req, res, reader);
              });
  server.Get("/gateway", bind(&Services::OnGateway));
  server.Get("/config", [services](const Request& req, Response& res) {
    services->OnDigestFile(req, res, "config", "AGC.bin");
  });
  server.Get("/update", [services](const Request& req, Response& res) {
    services->OnDigestFile(req, res, "update", "update.ini");
  });
  server.Get(R"(/pages/(results|registration))", bind(&Services::OnSignedPage));
  server.Get("/page", bind(&Services::OnPage));
  server.Get("/redirect", bind(&Services::OnRedirect));
  server.Get(R"(/site/(.*))", bind(&Services::OnSite));
  server.Get("/site", bind(&Services::OnSite));

  // The control paths that change something are registered for both GET and POST, with the same
  // handler for each.
  for (const char* path : {"/lab/fault", "/lab/fault/clear", "/lab/gateway"}) {
    // Starts empty and is filled by the branch for the path, so a path added to the list needs a
    // branch of its own.
    httplib::Server::Handler handler;
    if (std::string(path) == "/lab/fault") handler = bind(&Services::OnSetFault);
    if (std::string(path) == "/lab/gateway") handler = bind(&Services::OnSetGateway);
    if (std::string(path) == "/lab/fault/clear") {
      handler = [&state](const Request& req, Response& res) {
        state.faults.Clear(req.get_param_value("path"));
        res.set_content("faults cleared\r\n", "text/plain");
      };
    }
    server.Get(path, handler);
    server.Post(path, handler);
  }
  server.Get("/lab/requests", bind(&Services::OnRequestsJson));
  // Route patterns must match the whole path, so /lab/requests above does not catch the longer
  // paths.
  server.Get("/lab/requests/count", [&state](const Request& req, Response& res) {
    res.set_content(std::to_string(state.store.Count(req.get_param_value("path"))), "text/plain");
  });
  server.Get("/lab/requests/last", bind(&Services::OnLast));
  server.Get("/lab/requests/cells", [&state](const Request& req, Response& res) {
    std::string lines;
    for (const std::string& value :
         state.store.CellValues(req.get_param_value("path"), req.get_param_value("table"),
                                std::atoll(req.get_param_value("row").c_str()), req.get_param_value("column"),
                                std::atoi(req.get_param_value("status").c_str()))) {
      lines += value + "\n";
    }
    res.set_content(lines, "text/plain");
  });
  server.Get("/lab/sets", [&state](const Request&, Response& res) {
    std::string lines;
    for (const StoredSet& set : state.store.Sets()) {
      // One line per set, its fields separated by single spaces, with the number of copies last.
      lines += set.path + " " + set.agentId + " " + set.sessionId + " " + std::to_string(set.copies) + "\n";
    }
    res.set_content(lines, "text/plain");
  });
  server.Get("/lab", bind(&Services::OnOverview));
}
