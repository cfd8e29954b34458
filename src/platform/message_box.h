// ShowMessageBox: a modal message for the user, without owner window; returns when the user has
// dismissed it.
//
// On Linux a message box runs the program named by KVSPL_MESSAGE_PROGRAM as
//   PROGRAM CAPTION TEXT STYLE
// (STYLE: the style bits as a decimal number), without a shell, and the box is dismissed when the
// program exits. Unset: zenity (texts escaped for its markup) when a display is set, else one
// line "CAPTION: TEXT" on standard error and the call returns at once. A program that cannot be
// started counts as a box dismissed at once.

#ifndef KVSPL_PLATFORM_MESSAGE_BOX_H_
#define KVSPL_PLATFORM_MESSAGE_BOX_H_

#include <cstdint>

#include "platform/ckstring.h"

inline constexpr uint32_t kMessageBoxOk = 0;                   // one OK button, no icon
inline constexpr uint32_t kMessageBoxRtlReading = 0x00100000;  // right-to-left reading order

void ShowMessageBox(const CKString& text, const CKString& caption, uint32_t style);

#endif  // KVSPL_PLATFORM_MESSAGE_BOX_H_
