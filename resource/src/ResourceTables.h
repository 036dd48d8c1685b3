// What one resource library is made of: the text tables of its language
// (texts/<language>.cpp, exactly one per library), the menu layout shared by
// every language (ResourceLibrary.cpp) and the embedded icons (generated from
// resource/icons by cmake/EmbedIcons.cmake).
#pragma once
#include <cstddef>

#include "quorlane_resource.h"

namespace quorlane::resource {

struct Text {
  unsigned id;
  const char16_t* text;
};

struct Language {
  const Text* texts;      // the numbered texts
  std::size_t textCount;
  const Text* menuTexts;  // menu labels: by command id; popup titles by menu id
  std::size_t menuTextCount;
};

// Defined by the language's texts/<language>.cpp.
extern const Language kLanguage;

}  // namespace quorlane::resource

extern "C" {
// Defined by the generated icons source: every image, sorted by id, then size.
extern const QuorlaneResourceImage quorlane_resource_icons[];
extern const size_t quorlane_resource_icon_count;
}
