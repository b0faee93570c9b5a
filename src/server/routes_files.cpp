// Files of a conversation's working directory as the page previews, fetches
// and opens them, and the stored image attachments. Paths go through the
// working-directory check and the path protections of the file tools, so
// the page can reach no more than the agent can.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "server/route_helpers.h"
#include "front/desktop.h"
#include "store/attachments.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/config.h"
#include "agent/paths.h"
#include "store/sessions.h"
#include "tools/preview.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPreviewLimit = 200ull * 1024 * 1024;  // any kind
constexpr std::uint64_t kTextLimit = 2ull * 1024 * 1024;        // markdown and text
constexpr std::uint64_t kRawLimit = 50ull * 1024 * 1024;        // /api/file/raw

// The file a request names, checked as far as every file route checks it.
struct FileTarget {
  fs::path path;
  std::string_view kind;  // tools::preview_kind
  std::uint64_t size = 0;
};

// The working directory the request's conversation runs in: the session's
// own, else the default of the settings. A null or absent session_id stands
// for a conversation not yet created.
RouteResult<fs::path> request_workdir(const Json& body) {
  std::optional<std::string> session_workdir;
  auto id = body.find("session_id");
  if (id != body.end() && !id->is_null()) {
    if (!id->is_string()) return refuse(400, "无效会话 ID");
    auto session = load_session(id->get_ref<const std::string&>());
    if (!session) return refuse(404, "会话不存在");
    if (auto workdir = session->find("workdir"); workdir != session->end() && workdir->is_string())
      session_workdir = workdir->get<std::string>();
  }
  auto workdir = resolve_workdir(session_workdir, load_config().agent.workdir);
  if (!workdir) return refuse(400, workdir.error());
  return *workdir;
}

// The checks shared by the three routes, in their order: the path rules,
// a previewable extension, readable metadata of a regular file.
RouteResult<FileTarget> file_target(const Json& body) {
  auto argument = text_member(body, "path");
  if (!argument || argument->empty()) return refuse(400, "缺少文件路径");
  auto workdir = request_workdir(body);
  if (!workdir) return std::unexpected(workdir.error());
  auto path = resolve_tool_path(*workdir, *argument);
  if (!path) return refuse(400, path.error());
  FileTarget target{*path, tools::preview_kind(*path), 0};
  if (target.kind.empty()) return refuse(400, "不支持预览这种文件");
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return refuse(400, "无法读取 " + path->string() + "：" + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return refuse(400, "不是文件：" + path->string());
  target.size = static_cast<std::uint64_t>(info.st_size);
  return target;
}

ServerReply preview_file(const Json& body) {
  auto target = file_target(body);
  if (!target) return error_reply(target.error());
  const std::string shown = target->path.string();
  if (target->size > kPreviewLimit) return json_error(400, "文件超过 200MB，不适合预览");
  bool textual = target->kind == "markdown" || target->kind == "text";
  Json text = nullptr;
  if (textual) {
    if (target->size > kTextLimit) return json_error(400, "文件超过 2MB，不适合预览");
    // Opened again without waiting and with a bound: what was checked above
    // may have been replaced by a FIFO or a bigger file meanwhile.
    auto head = read_regular_file(target->path, kTextLimit + 1);
    if (!head) return json_error(400, head.error());
    if (head->bytes.size() > kTextLimit) return json_error(400, "文件超过 2MB，不适合预览");
    text = lossy_utf8(head->bytes);
  }
  return json_response(200, {{"path", shown},
                             {"name", target->path.filename().string()},
                             {"kind", target->kind},
                             {"text", std::move(text)}});
}

ServerReply raw_file(const Json& body) {
  auto target = file_target(body);
  if (!target) return error_reply(target.error());
  std::string_view type = tools::raw_media_type(target->path);
  if (type.empty()) return json_error(400, "这种文件不能按原始内容预览");
  if (target->size > kRawLimit) return json_error(400, "文件超过 50MB，不适合预览");
  auto head = read_regular_file(target->path, kRawLimit + 1);
  if (!head) return json_error(400, head.error());
  if (head->bytes.size() > kRawLimit) return json_error(400, "文件超过 50MB，不适合预览");
  return ServerReply{200, std::string(type), "no-store", std::move(head->bytes), false, {}};
}

ServerReply open_file(const Json& body) {
  auto target = file_target(body);
  if (!target) return error_reply(target.error());
  std::string extension = lowercase(target->path.extension().string());
  bool by_kind = target->kind == "pdf" || target->kind == "image" || target->kind == "office" || target->kind == "markdown";
  bool by_extension = extension == ".txt" || extension == ".log" || extension == ".csv" || extension == ".tsv";
  // An SVG opens in a browser, where its scripts would run.
  if (!(by_kind || by_extension) || extension == ".svg")
    return json_error(400, "这种文件不能直接打开，请在文件夹中查看");
  if (auto opened = open_with_desktop(target->path.string()); !opened)
    return json_error(500, "无法打开 " + target->path.string() + "：" + opened.error());
  return json_response(200, {{"ok", true}});
}

ServerReply attachment(std::string_view name) {
  auto image = load_attachment(name);
  if (!image) {
    bool missing = image.error() == "附件名无效" || image.error() == "附件不存在";
    return json_error(missing ? 404 : 500, image.error());
  }
  auto bytes = base64_decode(image->data);
  if (!bytes) return json_error(500, "读取附件失败");
  return ServerReply{200, image->media_type, "private, max-age=86400", std::move(*bytes), false, {}};
}

}  // namespace

std::optional<ServerReply> file_routes(ServerRequest& request) {
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  constexpr std::string_view kAttachment = "/api/attachment/";
  if (method == "GET" && path.starts_with(kAttachment)) return attachment(std::string_view(path).substr(kAttachment.size()));
  if (method != "POST") return std::nullopt;
  if (path == "/api/file") return preview_file(request.json);
  if (path == "/api/file/raw") return raw_file(request.json);
  if (path == "/api/file/open") return open_file(request.json);
  return std::nullopt;
}

}  // namespace talvi
