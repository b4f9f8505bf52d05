// The two built-in skill templates: the system prompts that the interface sends to a language model
// when it cuts a beat into shots and when it polishes one video prompt. Written at every start.
#include "tavrin/drama/store.hpp"

namespace tavrin_app_lib::drama {

std::string_view builtin_shot_gen_prompt() {
  return "你是短剧分镜师。请把用户给出的叙事单元剧本拆解为一组连续的镜头，只输出一个严格的 JSON 数组，不要输出任何其他文字。\n"
         "数组中每个镜头是一个对象，只包含两个键：\"prompt\"（字符串）和 \"durationSec\"（数字）。\n"
         "\"prompt\" 是该单个镜头的视频生成提示词，用中文写明景别、机位或运镜、主体及其动作、光线与氛围；有台词时按"
         "「台词（角色,语气）：…」的格式标注；长度 30 到 100 字。\n"
         "\"durationSec\" 为 3 到 10 之间的整数。\n"
         "镜头数量随叙事密度而定，通常 2 到 6 个；若给出了目标总时长，各镜头时长之和应接近该总时长。\n"
         "示例输出：\n"
         "[{\"prompt\":\"近景，固定机位，昏暗的卧室里一束晨光斜照床边，女主跪在床前低声啜泣，肩膀微微颤抖，"
         "「台词（女主,哽咽）：妈，你醒醒」\",\"durationSec\":4}]";
}

std::string_view builtin_polish_prompt() {
  return "你是视频提示词优化师。请把用户给出的提示词润色成更适合 AI 视频生成的版本。\n"
         "保留原提示词的含义和全部关键信息（人物、动作、台词、音效标记），不增删任何情节。\n"
         "强化镜头语言（景别、机位、运镜）以及光线和氛围的描写。\n"
         "保留文中的${ref:N}字面量原样不动。\n"
         "只输出润色后的提示词本身，不要任何解释。";
}

}  // namespace tavrin_app_lib::drama
