/* The C interface of the resource library: Resource.so and its
 * language variants Resource_EN.so, Resource_ES.so and Resource_IT.so export
 * exactly these functions. The agent loads one of them with dlopen and looks
 * the functions up by name (agent/foundation/CResourceLibrary).
 *
 * Every pointer returned points into the library's constant data: valid until
 * the library is unloaded, never to be freed. All functions are thread-safe.
 * Keep this interface stable; a change that is not backwards compatible must
 * raise QUORLANE_RESOURCE_ABI_VERSION. */
#ifndef QUORLANE_RESOURCE_H
#define QUORLANE_RESOURCE_H

#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#define QUORLANE_RESOURCE_ABI_VERSION 1u

#if defined(QUORLANE_RESOURCE_BUILDING)
#define QUORLANE_RESOURCE_API __attribute__((visibility("default")))
#else
#define QUORLANE_RESOURCE_API
#endif

/* QUORLANE_RESOURCE_ABI_VERSION of the library; a loader refuses any other. */
QUORLANE_RESOURCE_API unsigned QuorlaneResourceAbiVersion(void);

/* The numbered text, zero-terminated UTF-16; NULL when the number is missing.
 * Texts are at most 1024 characters; formats follow the printf rules. */
QUORLANE_RESOURCE_API const char16_t* QuorlaneResourceString(unsigned id);

/* Menus. A menu is a flat list of entries in display order; an entry's depth
 * says where it belongs: the entries of depth d + 1 that directly follow a
 * POPUP entry of depth d are that popup's items. Menu 101 has one popup at
 * depth 0 whose items (depth 1) are the tray context menu. */
enum QuorlaneMenuKind {
  QUORLANE_MENU_COMMAND = 0,   /* item with a command id and a text */
  QUORLANE_MENU_SEPARATOR = 1, /* id 0, text empty */
  QUORLANE_MENU_POPUP = 2      /* submenu title; id 0 */
};

typedef struct QuorlaneMenuEntry {
  unsigned depth;
  unsigned kind; /* enum QuorlaneMenuKind */
  unsigned id;
  const char16_t* text; /* never NULL */
} QuorlaneMenuEntry;

/* The entries of menu id and their number in *count; NULL (and *count 0)
 * when the menu is missing. */
QUORLANE_RESOURCE_API const QuorlaneMenuEntry* QuorlaneResourceMenu(unsigned id, size_t* count);

/* Icons: each icon number has one or more PNG images of different square
 * sizes, smallest first. */
typedef struct QuorlaneResourceImage {
  unsigned id;
  unsigned width;
  unsigned height;
  const unsigned char* data; /* a whole PNG file */
  size_t size;
} QuorlaneResourceImage;

/* The images of icon id and their number in *count; NULL (and *count 0)
 * when the icon is missing. */
QUORLANE_RESOURCE_API const QuorlaneResourceImage* QuorlaneResourceIcon(unsigned id, size_t* count);

#ifdef __cplusplus
}
#endif
#endif /* QUORLANE_RESOURCE_H */
