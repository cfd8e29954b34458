// ShowMessageBox: a modal message for the user, without owner window; returns when the user has
// dismissed it.
//
// On Linux a message box runs the program named by KVSPL_MESSAGE_PROGRAM as
//   PROGRAM CAPTION TEXT STYLE
// (STYLE: the style bits as a decimal number, 0 or 1048576), without a shell: caption and text
// reach it as single arguments, byte for byte in UTF-8, whatever quotes, "$(...)" or line breaks
// they hold. The box is dismissed when the program exits; the call waits for that and reaps it.
// Unset (or empty): zenity, with the text escaped for its markup, when DISPLAY or WAYLAND_DISPLAY
// is set (zenity has no right-to-left switch; it takes the reading order from the text), else one
// line "CAPTION: TEXT" on standard error (line breaks turned into spaces) and the call returns at
// once. A program that cannot be started counts as a box dismissed at once; its message then goes
// to standard error as that one line, so it is not lost.
//
// The program inherits the environment and the standard streams and nothing else: no other
// descriptor of the agent, the default signal dispositions and an empty signal mask.

#ifndef KVSPL_PLATFORM_MESSAGE_BOX_H_
#define KVSPL_PLATFORM_MESSAGE_BOX_H_

#include <cstdint>

#include "base/ckstring.h"

inline constexpr uint32_t kMessageBoxOk = 0;                   // one OK button, no icon
inline constexpr uint32_t kMessageBoxRtlReading = 0x00100000;  // right-to-left reading order

void ShowMessageBox(const CKString& text, const CKString& caption, uint32_t style);

// The last resort of a box that cannot be shown: one line "CAPTION: TEXT" on standard error,
// written in one call so that the lines of several job threads never mix, line breaks turned
// into spaces to keep it one line.
void WriteMessageToStandardError(const CKString& caption, const CKString& text);

#endif  // KVSPL_PLATFORM_MESSAGE_BOX_H_
