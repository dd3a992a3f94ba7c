#pragma once
// The keyboard of an X display, through XTest: keys pressed in order, then
// let go in reverse order. Apart from the tests' other X helpers, whose
// header undoes Xlib's macros.
#include <X11/keysym.h>

#include <initializer_list>
#include <string>

namespace brivo::test {

// True once the X server has handled every key (XSync).
bool pressChord(const std::string& display, std::initializer_list<unsigned long> keysyms);

}  // namespace brivo::test
