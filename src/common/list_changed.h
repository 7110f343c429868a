// The lists a server may declare as changing, as the relay and quillmont-mcp
// name them to each other in the environment: the names of those set,
// comma-separated, in the order tools, prompts, resources ("tools,resources").
// Plain inline, so the relay may include it.
#pragma once
#include <cstring>

enum : unsigned { LIST_TOOLS = 1, LIST_PROMPTS = 2, LIST_RESOURCES = 4 };

// The text of every set of lists, indexed by its bits; the text of one list
// alone is its name.
inline constexpr const char *LIST_CHANGED_TEXTS[8] = {
    "",          "tools",           "prompts",           "tools,prompts",
    "resources", "tools,resources", "prompts,resources", "tools,prompts,resources"};

// The text of the lists in bits.
inline const char *list_changed_text(unsigned bits) { return LIST_CHANGED_TEXTS[bits & 7]; }

// The bits of a text list_changed_text writes; 0 for null (unset), -1 for any
// other text.
inline int parse_list_changed(const char *text) {
    if (!text) return 0;
    for (int bits = 0; bits < 8; bits++)
        if (strcmp(text, LIST_CHANGED_TEXTS[bits]) == 0) return bits;
    return -1;
}
