// CoreFoundation values that Core Audio properties carry: strings, numbers, booleans, arrays and dictionaries.
// Each is reference-counted: a Create or Copy result is owned by the caller, who gives it back with CFRelease.
// Retain and release may run on any thread; a value is immutable once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::platform::cf {

class CFObject;
using CFTypeRef = const CFObject*;
using CFStringRef = const CFObject*;
using CFNumberRef = const CFObject*;
using CFBooleanRef = const CFObject*;
using CFArrayRef = const CFObject*;
using CFDictionaryRef = const CFObject*;
using CFIndex = long;

enum class CFTypeID : std::uint32_t { String = 1, Number, Boolean, Array, Dictionary };

using CFStringEncoding = std::uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum class CFNumberType : int { SInt32 = 3, SInt64 = 4, Float64 = 6 };

CFTypeRef CFRetain(CFTypeRef value);
void CFRelease(CFTypeRef value);
CFIndex CFGetRetainCount(CFTypeRef value);
CFTypeID CFGetTypeID(CFTypeRef value);
// Same type and same contents (strings by their bytes, numbers by value, containers element by element).
bool CFEqual(CFTypeRef a, CFTypeRef b);

// Null when the bytes are not valid in the encoding (only UTF-8 is known here).
CFStringRef CFStringCreateWithBytes(const void* bytes, CFIndex length, CFStringEncoding encoding);
CFStringRef CFStringCreateWithCString(const char* text, CFStringEncoding encoding);
// Length in UTF-16 code units, as the real type counts it.
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text and a terminating zero; false when the buffer is too small or the value is not a string.
bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);

CFNumberRef CFNumberCreate(CFNumberType type, const void* value);
bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
bool CFBooleanGetValue(CFBooleanRef boolean);

// Containers retain their elements and release them when they go.
CFArrayRef CFArrayCreate(const CFTypeRef* values, CFIndex count);
CFIndex CFArrayGetCount(CFArrayRef array);
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFDictionaryRef CFDictionaryCreate(const CFTypeRef* keys, const CFTypeRef* values, CFIndex count);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
// The value under a key equal to `key` (CFEqual), or null. Not retained for the caller.
CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key);

// Live values of each kind (booleans are constants and not counted); tests assert that nothing leaks.
std::size_t live_objects();
std::size_t live_strings();

// The text of a string value, for the stand-ins' own use; empty for null or non-strings.
std::string string_text(CFStringRef string);

}  // namespace tolvex::platform::cf
