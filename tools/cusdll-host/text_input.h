// Text from the command line or standard input on its way to the module.
#pragma once

#include <string>

// The UTF-8 text as the module's UTF-16 (surrogate pairs for characters
// beyond U+FFFF).  Empty when it converted and there is something to say;
// else why not: the byte and character where the UTF-8 is broken and how, a
// NUL (the module's text ends there), no text or only white space, or more
// than a text job holds.
std::string TextForModule(const std::string &text, std::u16string *wide);
