// The profiles of the ten languages, each defined in its own core/lang/<language>.cpp; only the
// registry in language.cpp names them.
#pragma once

#include "core/lang/language.h"

namespace kovrix::core::lang {

extern const LanguageProfile kCSharpProfile;
extern const LanguageProfile kRustProfile;
extern const LanguageProfile kPythonProfile;
extern const LanguageProfile kDartProfile;
extern const LanguageProfile kJavaScriptProfile;
extern const LanguageProfile kTypeScriptProfile;
extern const LanguageProfile kTsxProfile;
extern const LanguageProfile kPhpProfile;
extern const LanguageProfile kFSharpProfile;
extern const LanguageProfile kGoProfile;

} // namespace kovrix::core::lang
