// The memory, use_skill and save_skill tools: thin readers of the model's
// arguments around the memory and skill services of store/knowledge.h. None of them
// asks for approval: they touch only the data home's memory file and skills
// folder, and use_skill only reads. Each runs on the run's thread.
#include "store/knowledge.h"
#include "tools/builtin.h"

namespace talvi {

namespace {

ToolOutcome outcome(const Result<std::string>& text) {
  return text ? ToolOutcome::ok(*text) : ToolOutcome::failed(text.error());
}

}  // namespace

BuiltinTool make_memory() {
  Json properties = {
      {"action", {{"type", "string"}, {"enum", Json::array({"add", "remove"})}}},
      {"text", {{"type", "string"}, {"description", "add：要记住的内容；remove：要删除条目中包含的关键词"}}}};
  return {"memory",
          make_definition("memory",
                          "管理长期记忆。记忆会出现在以后每次对话的系统提示中，适合保存用户偏好、身份信息、重要事实。",
                          std::move(properties), Json::array({"action", "text"})),
          [](RunContext&, const Json& arguments) {
            std::string text = memory_entry_text(text_arg(arguments, "text"));
            if (text.empty()) return ToolOutcome::failed("text 不能为空");
            std::string action = text_arg(arguments, "action");
            if (action == "add") return outcome(change_memory(MemoryAction::kAdd, text));
            if (action == "remove") return outcome(change_memory(MemoryAction::kRemove, text));
            return ToolOutcome::failed("action 只能是 add 或 remove");
          }};
}

BuiltinTool make_use_skill() {
  Json properties = {{"name", {{"type", "string"}, {"description", "技能名称"}}},
                     {"file", {{"type", "string"}, {"description", "可选：技能文件夹内的相对路径"}}}};
  return {"use_skill",
          make_definition("use_skill",
                          "读取一个已安装技能的完整说明（系统提示的「技能」列表里有名称）。文件夹式技能会同时列出附带的文件及其"
                          "绝对路径；用 file 参数读取其中某个文件（如 scripts/run.py、reference.md）。",
                          std::move(properties), Json::array({"name"})),
          [](RunContext&, const Json& arguments) {
            return outcome(use_skill(text_arg(arguments, "name"), text_arg(arguments, "file")));
          }};
}

BuiltinTool make_save_skill() {
  Json properties = {{"name", {{"type", "string"}, {"description", "英文短名，如 deploy-blog"}}},
                     {"description", {{"type", "string"}, {"description", "一句话说明何时使用"}}},
                     {"content", {{"type", "string"}, {"description", "详细步骤"}}}};
  return {"save_skill",
          make_definition("save_skill",
                          "把一套可复用的操作流程保存为技能（Markdown）。以后遇到类似任务时可用 use_skill 读取并照做。",
                          std::move(properties), Json::array({"name", "description", "content"})),
          [](RunContext&, const Json& arguments) {
            auto path = save_skill(text_arg(arguments, "name"), text_arg(arguments, "description"),
                                   text_arg(arguments, "content"));
            if (!path) return ToolOutcome::failed(path.error());
            return ToolOutcome::ok("技能已保存到 " + path->string());
          }};
}

}  // namespace talvi
