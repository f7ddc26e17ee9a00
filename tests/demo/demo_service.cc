// veltrin-demo-service [--port N] [--dir DIR] [--world-port M] [--game-port G] [--news FILE]
//
// A stand-in for the community web service on loopback, for `scripts/run` and end-to-end tests:
// the HTTPS fixture with demo content. One demo account (nick "demo", password "demo"), the
// authentication service (validate, refresh, invalidate), skin upload and the uploaded skins,
// news and a packs feed whose one pack is a small demo archive served here (demo_pack.h). Its CA
// and certificate are made in DIR (default "demo-service" in the current folder) when missing or
// older than a day. The sessions it hands out are kept in DIR/sessions.json and uploaded skins in
// DIR/skins, so a player stays signed in, with the skin, across restarts of the service. When it
// listens it writes DIR/service.json
// {"base_url", "ca_file", "port", "game_port"} and prints one line with the address.
// GET /demo/requests lists the requests served so far (bodies left out; multipart parts by name
// and size). Runs until SIGINT or SIGTERM. Listens on 127.0.0.1 only.
//
// A game-server stand-in answers the status side of the Server List Ping on 127.0.0.1:G (any free
// port without --game-port) with a few players online, the game's version and a message of the
// day. A launcher built with the game server 127.0.0.1 and a "server_port" of G in a config.json
// beside its executable (scripts/run writes it) shows the server online.
//
// With --world-port M it also serves the offline world (support/offline_world.h: Java, the game's
// files, Forge and the agent) on the ports M to M+7 with the same certificate, so a build whose
// built-in game hosts name those ports installs and starts the game stand-in from here;
// service.json then also holds "world", the world's built-in settings (builtin-settings.md names).
//
// With --news FILE the news address answers FILE's bytes as they are, in place of the demo news
// (what a web service might publish, checked by the window tests).
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "demo_pack.h"
#include "support/fake_game_server.h"
#include "support/https_fixture.h"
#include "support/offline_world.h"

namespace {

using nlohmann::json;
using veltrin::testing::HttpsFixture;
using veltrin::testing::RecordedRequest;
using veltrin::testing::Reply;

constexpr const char* kDemoNick = "demo";
constexpr const char* kDemoPassword = "demo";
constexpr const char* kDemoUuid = "6a1e0c6c-2f1d-4d7e-9a43-0d5e6f1a2b3c";
constexpr const char* kDemoPackVersion = "0.13.16";
constexpr const char* kDemoPackPath = "/packs/tfg-demo.zip";

std::string random_token() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 32; ++i) out += kHex[rd() % 16];
  return out;
}

// The sessions the demo service has handed out, kept in a file so that they outlive the service.
class Sessions {
 public:
  explicit Sessions(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_);
    json saved = json::parse(in, nullptr, false);
    if (saved.is_array()) {
      for (const auto& t : saved) {
        if (t.is_string()) tokens_.insert(t.get<std::string>());
      }
    }
  }
  std::string issue() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string t = random_token();
    tokens_.insert(t);
    save();
    return t;
  }
  bool valid(const std::string& t) {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_.count(t) > 0;
  }
  bool revoke(const std::string& t) {
    std::lock_guard<std::mutex> lock(mu_);
    bool had = tokens_.erase(t) > 0;
    if (had) save();
    return had;
  }

 private:
  // Written aside and renamed over, under the lock.
  void save() {
    const auto tmp = file_.string() + ".tmp";
    {
      std::ofstream out(tmp);
      out << json(tokens_).dump() << "\n";
    }
    std::filesystem::rename(tmp, file_);
  }

  std::filesystem::path file_;
  std::mutex mu_;
  std::set<std::string> tokens_;
};

// A nick the skins folder may name a file after.
bool plain_nick(const std::string& nick) {
  if (nick.empty() || nick.size() > 16) return false;
  for (char c : nick) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The game-server stand-in's status: what a server of the community would say.
std::string demo_server_status() {
  json status = {{"version", {{"name", "1.20.1"}, {"protocol", 763}}},
                 {"players", {{"max", 20}, {"online", 3}}},
                 {"description", {{"text", "Veltrin: демо-сервер на этой машине"}}}};
  return veltrin::testing::status_frame(status.dump());
}

std::string json_member(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}

json describe(const RecordedRequest& r) {
  json headers = json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  json out = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}};
  auto parts = r.multipart();
  if (!parts.empty()) {
    out["parts"] = json::array();
    for (const auto& p : parts) {
      out["parts"].push_back({{"name", p.name},
                              {"filename", p.filename ? json(*p.filename) : json(nullptr)},
                              {"content_type", p.content_type ? json(*p.content_type) : json()},
                              {"size", p.data.size()}});
    }
  } else {
    json body = r.json_body();
    // Passwords never leave the service, not even in its own request list.
    if (body.is_object() && body.contains("password")) body["password"] = "***";
    if (!body.is_discarded()) out["json"] = body;
  }
  return out;
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  int port = 27443;
  int world_port = 0;
  int game_port = 0;
  std::filesystem::path dir = "demo-service";
  std::filesystem::path news_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--world-port" && i + 1 < argc) {
      world_port = std::atoi(argv[++i]);
    } else if (a == "--game-port" && i + 1 < argc) {
      game_port = std::atoi(argv[++i]);
    } else if (a == "--news" && i + 1 < argc) {
      news_file = argv[++i];
    } else {
      std::cerr << "usage: veltrin-demo-service [--port N] [--dir DIR] [--world-port M] "
                   "[--game-port G] [--news FILE]\n";
      return 2;
    }
  }
  dir = std::filesystem::absolute(dir);

  try {
    veltrin::testing::CertFiles certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::error_code ec;
    auto age = std::filesystem::file_time_type::clock::now() -
               std::filesystem::last_write_time(certs.server_cert, ec);
    if (ec || !std::filesystem::exists(certs.ca_cert) || age > std::chrono::hours(24)) {
      certs = veltrin::testing::make_test_certificates(dir, 30);
    }

    HttpsFixture::Options options;
    options.port = port;
    options.certs = &certs;
    HttpsFixture web(options);
    const std::string base = web.base_url();
    Sessions sessions(dir / "sessions.json");
    veltrin::testing::PingBehaviour status;
    status.reply = demo_server_status();
    veltrin::testing::FakeGameServer game_server(status, static_cast<uint16_t>(game_port));

    web.on("POST", "/api/login.php", HttpsFixture::Handler([&](const RecordedRequest& r) {
             json body = r.json_body();
             if (json_member(body, "nick") != kDemoNick ||
                 json_member(body, "password") != kDemoPassword) {
               return Reply::json(200, {{"ok", false}, {"error", "Неверный ник или пароль"}});
             }
             return Reply::json(200, {{"ok", true},
                                      {"nick", kDemoNick},
                                      {"accessToken", sessions.issue()},
                                      {"clientToken", random_token()},
                                      {"uuid", kDemoUuid}});
           }));
    const std::string ygg = "/api/yggdrasil/authserver";
    web.on("POST", ygg + "/validate", HttpsFixture::Handler([&](const RecordedRequest& r) {
             bool ok = sessions.valid(json_member(r.json_body(), "accessToken"));
             std::cout << "veltrin-demo-service: session check: " << (ok ? "valid" : "refused")
                       << std::endl;
             return ok ? Reply::text(204, "")
                       : Reply::json(403, {{"error", "ForbiddenOperationException"}});
           }));
    web.on("POST", ygg + "/refresh", HttpsFixture::Handler([&](const RecordedRequest& r) {
             json body = r.json_body();
             if (!sessions.revoke(json_member(body, "accessToken"))) {
               return Reply::json(403, {{"error", "ForbiddenOperationException"}});
             }
             return Reply::json(200, {{"accessToken", sessions.issue()},
                                      {"clientToken", json_member(body, "clientToken")}});
           }));
    web.on("POST", ygg + "/invalidate", HttpsFixture::Handler([&](const RecordedRequest& r) {
             sessions.revoke(json_member(r.json_body(), "accessToken"));
             return Reply::text(204, "");
           }));
    web.on("POST", "/api/upload.php", HttpsFixture::Handler([&](const RecordedRequest& r) {
             std::string token, nick;
             const std::string* skin = nullptr;
             auto parts = r.multipart();
             for (const auto& p : parts) {
               if (p.name == "accessToken") token = p.data;
               if (p.name == "nick") nick = p.data;
               if (p.name == "skin") skin = &p.data;
             }
             if (!sessions.valid(token)) {
               return Reply::json(403, {{"ok", false}, {"error", "Сессия недействительна"}});
             }
             if (skin == nullptr || skin->rfind("\x89PNG", 0) != 0) {
               return Reply::json(400, {{"ok", false}, {"error", "Это не PNG"}});
             }
             const std::string path = "/skins/" + nick + ".png";
             web.serve_file(path, *skin, "image/png");
             if (plain_nick(nick)) {
               std::filesystem::create_directories(dir / "skins");
               const auto file = dir / "skins" / (nick + ".png");
               {
                 std::ofstream out(file.string() + ".tmp", std::ios::binary);
                 out << *skin;
               }
               std::filesystem::rename(file.string() + ".tmp", file);
             }
             return Reply::json(200, {{"ok", true}, {"url", base + path}});
           }));
    // The skins uploaded before a restart.
    std::error_code skins_error;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "skins", skins_error)) {
      const auto name = entry.path().filename().string();
      if (entry.path().extension() != ".png" || !plain_nick(entry.path().stem().string())) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      web.serve_file("/skins/" + name, std::string(std::istreambuf_iterator<char>(in), {}),
                     "image/png");
    }
    if (!news_file.empty()) {
      std::ifstream in(news_file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + news_file.string());
      web.on("GET", "/api/news.php",
             Reply::text(200, std::string(std::istreambuf_iterator<char>(in), {}),
                         "application/json"));
    } else {
      web.on(
          "GET", "/api/news.php",
          Reply::json(200, {{"items",
                             {{{"date", "2026-12-01"},
                               {"version", "demo"},
                               {"title", "Демо-сервер работает"},
                               {"changes", {"Вход с ником demo и паролем demo", "Загрузка скина"}},
                               {"text",
                                "Это локальный демо-сервер: он отвечает только на этой "
                                "машине."}}}}}));
    }
    // The packs feed advertises a demo build of the pack, served here as a small archive.
    const std::string pack_zip = veltrin::demo::demo_pack_zip();
    web.serve_file(kDemoPackPath, pack_zip, "application/zip");
    web.on("GET", "/api/packs.php",
           Reply::json(200, {{"packs",
                              {{{"id", "tfg"},
                                {"name", "TerraFirmaGreg-Modern"},
                                {"version", kDemoPackVersion},
                                {"build", 1},
                                {"url", base + kDemoPackPath},
                                {"size", pack_zip.size()},
                                {"sha256", veltrin::demo::sha256_hex(pack_zip)}}}}}));
    web.on(
        "GET", "/register.php",
        Reply::text(200, "<!doctype html><title>Регистрация</title><p>Демо: ник demo, пароль demo.",
                    "text/html; charset=utf-8"));
    web.on("GET", "/demo/requests", HttpsFixture::Handler([&](const RecordedRequest&) {
             json list = json::array();
             for (const auto& r : web.requests()) {
               if (r.path != "/demo/requests") list.push_back(describe(r));
             }
             return Reply::json(200, list);
           }));

    json ready = {{"base_url", base},
                  {"ca_file", certs.ca_cert.string()},
                  {"port", web.port()},
                  {"game_port", game_server.port()}};
    std::unique_ptr<veltrin::testing::OfflineWorld> world;
    if (world_port > 0) {
      veltrin::testing::WorldOptions where;
      where.first_port = world_port;
      where.certs = &certs;
      world = std::make_unique<veltrin::testing::OfflineWorld>(dir / "world", where);
      ready["world"] = world->builtin_values();
    }
    {
      // Written aside and renamed, so whoever waits for the file never reads half of it.
      const auto tmp = dir / "service.json.tmp";
      {
        std::ofstream out(tmp);
        out << ready.dump() << "\n";
      }
      std::filesystem::rename(tmp, dir / "service.json");
    }
    std::cout << "veltrin-demo-service: " << base << " (CA " << certs.ca_cert.string()
              << "); demo account: nick demo, password demo" << std::endl;
    std::cout << "veltrin-demo-service: the game server's status on 127.0.0.1:"
              << game_server.port() << std::endl;
    if (world) {
      std::cout << "veltrin-demo-service: the offline world on ports " << world_port << " to "
                << world_port + 7 << std::endl;
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!g_stop) usleep(100 * 1000);
  } catch (const std::exception& e) {
    std::cerr << "veltrin-demo-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
