// The launcher's own sentences where a failure reaches the player from below: each is Russian and
// names what really happened (the detail for the log keeps the technical words).
#include <gtest/gtest.h>

#include <functional>

#include "account/web_reply.h"
#include "core/worker_group.h"
#include "download/download_internal.h"
#include "provision/game_files.h"
#include "support/failing_thread_starts.h"

namespace veltrin {
namespace {

// The error of one refused thread start of a group doing `work`.
Error refused_start(std::string_view work) {
  testing::FailingThreadStarts refuse;
  WorkerGroup group(work);
  // Armed just around start(), so thread starts outside these lines are not refused.
  refuse.arm();
  Status started = group.start([] {});
  refuse.disarm();
  // If the start was accepted after all, a default Error comes back and the sentence comparison
  // fails, instead of error() being read from a success.
  return started ? Error{} : started.error();
}

// The transport itself succeeded, so the reply is wrapped as a good HttpResult; the failure comes
// from reading an HTML body as JSON, which breaks at its first byte.
Error html_login_reply() {
  HttpReply reply;
  reply.status = 502;
  reply.body = "<html><body>Bad Gateway</body></html>";
  Result<json> read = read_web_reply(HttpResult<HttpReply>(reply), "Не удалось войти");
  return read ? Error{} : read.error();
}

// The hash would climb out of the asset folder if used as a path. It is refused while the list of
// jobs is being built, before there is a job to run.
Error refused_asset_name() {
  auto jobs = collect_asset_jobs(json{{"a", {{"hash", "../../escaped"}}}}, "/game");
  return jobs ? Error{} : jobs.error();
}

TEST(PlayerSentences, SayWhatHappened) {
  struct Case {
    const char* what;
    // Held as a function so that the error is produced inside the loop, under the trace that names
    // its case.
    std::function<Error()> make;
    std::string sentence;
    // Matched as a substring, so whatever the system adds after "thread start: " may vary.
    std::string detail;  // a part of the log's detail
  };
  // The two length cases share one function, which chooses its wording by comparing the sizes:
  // 16384 received of 12702 is "longer than declared", 8192 of 12702 is "not complete".
  const Case cases[] = {
      {"a login answered by a proxy's HTML page", html_login_reply,
       "Ответ сайта: пришёл не в том виде, попробуйте ещё раз позже",
       "HTTP 502: reply body is not valid JSON at byte 1"},
      {"a body longer than declared",
       [] { return make_error(incomplete_file_sentence(16384, 12702)); },
       "Файл длиннее заявленного: 16384 байт вместо 12702. Попробуй ещё раз.", ""},
      {"a body shorter than declared",
       [] { return make_error(incomplete_file_sentence(8192, 12702)); },
       "Файл скачался не полностью: 8192 из 12702 байт. Попробуй ещё раз.", ""},
      {"an asset index naming a file outside its folder", refused_asset_name,
       "Индекс ресурсов Minecraft отклонён: недопустимое имя файла ресурса",
       "asset hash refused: ../../escaped"},
      {"no thread for an unpacking", [] { return refused_start("распаковку"); },
       "Системе не хватило ресурсов, чтобы запустить распаковку. Закрой лишние программы и "
       "попробуй ещё раз.",
       "thread start: "},
      {"no thread for a download", [] { return refused_start("загрузку"); },
       "Системе не хватило ресурсов, чтобы запустить загрузку. Закрой лишние программы и "
       "попробуй ещё раз.",
       "thread start: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = c.make();
    EXPECT_EQ(error.message, c.sentence);
    EXPECT_NE(error.detail.find(c.detail), std::string::npos) << error.detail;
  }
}

}  // namespace
}  // namespace veltrin
