#pragma once

#include <cstdint>

namespace vk {

// How many processes share this process's console: 1 when Windows made the console for it alone
// (started from Explorer or a shortcut, whose window closes as the process ends), more when it
// runs in a console window that outlives it, 0 with no console at all (and on POSIX systems,
// whose terminals never close with a program).
uint32_t ConsoleProcessCount();

// Waits until a key is pressed on the console, keys pressed before the wait not counting; returns
// at once without a console.
void WaitForKeyPress();

}  // namespace vk
