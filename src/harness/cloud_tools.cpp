/*
 * Builds the definitions of two host tools as JSON literals. Each builder returns one object with
 * a name, a description and a JSON Schema under "parameters", and the exported function joins the
 * two in an array. No state is kept and no input is read, so repeated calls give equal values.
 * Nothing here runs a tool or checks a call's arguments.
 */
#include "harness/cloud_tools.h"

namespace quorvel::harness {
namespace {

using json = nlohmann::ordered_json;

json question_tool() {
  // nlohmann reads a brace list as an object only when every element is a pair that starts with a
  // string. {"label"} therefore stays an array of one name, which is the form "required" needs. A
  // label is enough for an option; its description may be left out.
  json option = {
      {"type", "object"},
      {"required", {"label"}},
      {"properties", {{"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}}};
  json question = {
      {"type", "object"},
      {"required", {"question"}},
      {"properties",
       {{"question", {{"type", "string"}, {"description", "The full question to ask."}}},
        {"options",
         {{"type", "array"},
          {"description",
           "Choices to offer. The user can always type another answer instead. Omit for a "
           "free-text answer."},
          {"items", option}}}}}};
  // `question`, which already holds `option`, is copied into this literal, so both must be
  // complete before this point. A call carries one to four questions.
  return {{"name", "ask_user_question"},
          {"description",
           "Ask the user one or more questions and wait for the answers. Use this when a decision "
           "is the user's to make and you cannot proceed without it. Each question may offer "
           "options; the user can pick one or type their own answer beside them, so never add an "
           "'Other' option. Omit options for a purely free-text answer. Treat a typed answer as "
           "the instruction to follow."},
          {"parameters",
           {{"type", "object"},
            {"required", {"questions"}},
            {"properties",
             {{"questions",
               {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", question}}}}}}}};
}

json corpus_tool() {
  // The schema is closed at the top and open inside "arguments": a key beside the two listed ones
  // breaks it, while each operation's own arguments are described only in the text. A trace_code
  // call without a path still fits the schema. An operation added to the enum needs its
  // explanation in the description too.
  return {
      {"name", "workspace_corpus"},
      {"description",
       "Read the current workspace's code index across its repositories. Read the "
       "workspace-index skill before the first call. For a task, start with get_context: one call "
       "returns the evidence for it across repositories, bound to the indexed commits, with the "
       "files this branch changed; pass arguments.task in your own words. Then corpus_status and "
       "list_repositories when you need the repository names, search_code for one more concern, "
       "grep_code for structure, ask_code for passages to read, trace_code (arguments.repository "
       "and arguments.path, both required) to follow one file (or one symbol in it) to what it "
       "imports, what uses it, its tests and the routes that tie it to other repositories; open "
       "the files before deciding. record_context_outcome proposes a finding from a get_context "
       "receipt; it stays untrusted until a human owner approves it. A stale repository is read "
       "at its indexed commit: say so beside the findings. Never falls back to another workspace "
       "and never indexes."},
      {"parameters",
       {{"type", "object"},
        {"required", {"operation"}},
        {"additionalProperties", false},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum",
             {"get_context", "corpus_status", "list_repositories", "search_code", "grep_code",
              "ask_code", "record_context_outcome", "trace_code"}}}},
          {"arguments", {{"type", "object"}, {"additionalProperties", true}}}}}}}};
}

}  // namespace

nlohmann::ordered_json agent_tool_definitions() {
  return json::array({question_tool(), corpus_tool()});
}

}  // namespace quorvel::harness
