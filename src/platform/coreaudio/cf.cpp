/*
 * Implements reference-counted values behind opaque const CFObject pointers. Each kind derives
 * from CFObject, which holds a type tag and an atomic count starting at one, and the free
 * functions downcast only after checking that tag. Create functions allocate with new and hand the
 * single reference to the caller; CFRelease deletes on the last release, and containers retain
 * their elements when made and release them in their destructors. Booleans are two static objects
 * marked uncounted, so retain and release skip them. Two global counters track live counted
 * objects and strings.
 */
#include "platform/coreaudio/cf.hpp"

#include <atomic>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::platform::cf {

// Changed in CFObject's constructor and destructor for counted objects only, and read by
// live_objects and live_strings.
std::atomic<std::size_t> g_live_objects{0};
std::atomic<std::size_t> g_live_strings{0};

class CFObject {
 public:
  explicit CFObject(CFTypeID type, bool counted = true) : type_(type), counted_(counted) {
    if (counted_) {
      g_live_objects.fetch_add(1, std::memory_order_relaxed);
      if (type_ == CFTypeID::String) g_live_strings.fetch_add(1, std::memory_order_relaxed);
    }
  }
  virtual ~CFObject() {
    if (counted_) {
      g_live_objects.fetch_sub(1, std::memory_order_relaxed);
      if (type_ == CFTypeID::String) g_live_strings.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  CFTypeID type() const { return type_; }
  bool counted() const { return counted_; }
  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last reference.
  bool release() const { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  long refs() const { return refs_.load(std::memory_order_relaxed); }

 private:
  CFTypeID type_;
  bool counted_;
  // Starts at 1 for the creator's reference; uncounted objects keep 1 forever, so CFGetRetainCount
  // reports 1 for the booleans.
  mutable std::atomic<long> refs_{1};
};

namespace {

class StringObject final : public CFObject {
 public:
  explicit StringObject(std::string text) : CFObject(CFTypeID::String), text(std::move(text)) {}
  std::string text;
};

class NumberObject final : public CFObject {
 public:
  explicit NumberObject(std::variant<std::int64_t, double> v) : CFObject(CFTypeID::Number), value(v) {}
  std::variant<std::int64_t, double> value;
};

class BooleanObject final : public CFObject {
 public:
  // Uncounted because the only instances are the two static constants, which must never be
  // deleted.
  explicit BooleanObject(bool v) : CFObject(CFTypeID::Boolean, false), value(v) {}
  bool value;
};

class ArrayObject final : public CFObject {
 public:
  ArrayObject() : CFObject(CFTypeID::Array) {}
  ~ArrayObject() override {
    // Elements were retained by CFArrayCreate; null elements are skipped by CFRelease.
    for (auto v : values) CFRelease(v);
  }
  std::vector<CFTypeRef> values;
};

class DictionaryObject final : public CFObject {
 public:
  DictionaryObject() : CFObject(CFTypeID::Dictionary) {}
  ~DictionaryObject() override {
    for (auto& [k, v] : entries) {
      CFRelease(k);
      CFRelease(v);
    }
  }
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

// Null for a null value or any other type, so string readers need no separate check.
const StringObject* as_string(CFTypeRef v) {
  return v && v->type() == CFTypeID::String ? static_cast<const StringObject*>(v) : nullptr;
}

// Example: C3 A9 has a 110xxxxx lead, so n = 1 and cp = (0x03 << 6) | 0x29 = 0xE9, at least 0x80,
// so it passes; C0 80 decodes to 0 and fails as overlong. A lead byte of 10xxxxxx or 11111xxx
// fails at once.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A continuation byte past the end means a truncated sequence.
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

// Counts lead bytes only and relies on valid UTF-8, which every StringObject holds because
// creation validates it. A four-byte sequence needs a surrogate pair: "a" followed by one
// four-byte character gives 1 + 2 = 3 units.
CFIndex utf16_length(std::string_view s) {
  CFIndex units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

// Static constants; CFRelease never deletes them because they are uncounted.
const BooleanObject kTrueObject(true);
const BooleanObject kFalseObject(false);

}  // namespace

const CFBooleanRef kCFBooleanTrue = &kTrueObject;
const CFBooleanRef kCFBooleanFalse = &kFalseObject;

// Null and uncounted values come back unchanged.
CFTypeRef CFRetain(CFTypeRef value) {
  if (value && value->counted()) value->retain();
  return value;
}

void CFRelease(CFTypeRef value) {
  if (!value || !value->counted()) return;
  if (value->release()) delete value;
}

// Null gives 0.
CFIndex CFGetRetainCount(CFTypeRef value) { return value ? value->refs() : 0; }

CFTypeID CFGetTypeID(CFTypeRef value) { return value->type(); }

bool CFEqual(CFTypeRef a, CFTypeRef b) {
  // Identity first, which also makes each boolean constant equal to itself.
  if (a == b) return true;
  if (!a || !b || a->type() != b->type()) return false;
  switch (a->type()) {
    case CFTypeID::String:
      return static_cast<const StringObject*>(a)->text == static_cast<const StringObject*>(b)->text;
    case CFTypeID::Number:
      // Variants compare their index first, so an SInt32 1 and a Float64 1.0 are not equal.
      return static_cast<const NumberObject*>(a)->value == static_cast<const NumberObject*>(b)->value;
    case CFTypeID::Boolean:
      return static_cast<const BooleanObject*>(a)->value == static_cast<const BooleanObject*>(b)->value;
    case CFTypeID::Array: {
      auto& x = static_cast<const ArrayObject*>(a)->values;
      auto& y = static_cast<const ArrayObject*>(b)->values;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!CFEqual(x[i], y[i])) return false;
      return true;
    }
    case CFTypeID::Dictionary: {
      auto& x = static_cast<const DictionaryObject*>(a)->entries;
      // Equal sizes, and every key of `a` finds in `b` (by CFEqual) a value equal to its own.
      if (x.size() != static_cast<const DictionaryObject*>(b)->entries.size()) return false;
      for (auto& [k, v] : x)
        if (!CFEqual(v, CFDictionaryGetValue(b, k))) return false;
      return true;
    }
  }
  return false;
}

CFStringRef CFStringCreateWithBytes(const void* bytes, CFIndex length, CFStringEncoding encoding) {
  // A null pointer is accepted only with length 0, which gives an empty string.
  if (encoding != kCFStringEncodingUTF8 || length < 0 || (!bytes && length > 0)) return nullptr;
  std::string text(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  // Invalid bytes give null and leave nothing allocated.
  if (!valid_utf8(text)) return nullptr;
  return new StringObject(std::move(text));
}

CFStringRef CFStringCreateWithCString(const char* text, CFStringEncoding encoding) {
  if (!text) return nullptr;
  // The length comes from strlen, so the text ends at its first zero byte.
  return CFStringCreateWithBytes(text, static_cast<CFIndex>(std::strlen(text)), encoding);
}

CFIndex CFStringGetLength(CFStringRef string) {
  auto* s = as_string(string);
  return s ? utf16_length(s->text) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // One UTF-16 unit never needs more than 3 bytes of UTF-8 (a surrogate pair takes 4 for 2 units).
  return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}

bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  auto* s = as_string(string);
  if (!s || !buffer || encoding != kCFStringEncodingUTF8) return false;
  // Room for the bytes plus the zero is needed, counted in UTF-8 bytes rather than the UTF-16
  // length: "abc" needs a buffer_size of at least 4.
  if (buffer_size <= 0 || static_cast<std::size_t>(buffer_size) < s->text.size() + 1) return false;
  std::memcpy(buffer, s->text.data(), s->text.size());
  buffer[s->text.size()] = '\0';
  return true;
}

CFNumberRef CFNumberCreate(CFNumberType type, const void* value) {
  if (!value) return nullptr;
  switch (type) {
    case CFNumberType::SInt32: {
      std::int32_t v;
      // memcpy reads exactly the named type's size and puts no alignment demand on `value`.
      std::memcpy(&v, value, sizeof v);
      return new NumberObject(std::int64_t{v});
    }
    case CFNumberType::SInt64: {
      std::int64_t v;
      std::memcpy(&v, value, sizeof v);
      return new NumberObject(v);
    }
    case CFNumberType::Float64: {
      double v;
      std::memcpy(&v, value, sizeof v);
      return new NumberObject(v);
    }
  }
  return nullptr;
}

bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (!number || number->type() != CFTypeID::Number || !value) return false;
  auto& held = static_cast<const NumberObject*>(number)->value;
  // Both views are computed: `d` from either alternative, `i` directly or by truncating a double
  // toward zero, so 2.7 gives 2.
  double d = std::holds_alternative<double>(held) ? std::get<double>(held) : static_cast<double>(std::get<std::int64_t>(held));
  std::int64_t i = std::holds_alternative<std::int64_t>(held) ? std::get<std::int64_t>(held) : static_cast<std::int64_t>(d);
  switch (type) {
    case CFNumberType::SInt32: {
      auto v = static_cast<std::int32_t>(i);
      std::memcpy(value, &v, sizeof v);
      // The truncated value is written even when it does not fit; 3000000000 fails the round trip
      // through int32, so the result is false.
      return static_cast<std::int64_t>(v) == i;
    }
    case CFNumberType::SInt64:
      std::memcpy(value, &i, sizeof i);
      return true;
    case CFNumberType::Float64:
      std::memcpy(value, &d, sizeof d);
      return true;
  }
  return false;
}

// False for null or a non-boolean.
bool CFBooleanGetValue(CFBooleanRef boolean) {
  return boolean && boolean->type() == CFTypeID::Boolean && static_cast<const BooleanObject*>(boolean)->value;
}

CFArrayRef CFArrayCreate(const CFTypeRef* values, CFIndex count) {
  if (count < 0 || (!values && count > 0)) return nullptr;
  auto* array = new ArrayObject();
  // Each element is retained; null entries are stored as null.
  for (CFIndex i = 0; i < count; ++i) array->values.push_back(CFRetain(values[i]));
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  if (!array || array->type() != CFTypeID::Array) return 0;
  return static_cast<CFIndex>(static_cast<const ArrayObject*>(array)->values.size());
}

CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  // CFArrayGetCount gives 0 for null or a non-array, so those give null for any index.
  if (index < 0 || index >= CFArrayGetCount(array)) return nullptr;
  return static_cast<const ArrayObject*>(array)->values[static_cast<std::size_t>(index)];
}

CFDictionaryRef CFDictionaryCreate(const CFTypeRef* keys, const CFTypeRef* values, CFIndex count) {
  if (count < 0 || ((!keys || !values) && count > 0)) return nullptr;
  auto* dict = new DictionaryObject();
  // Keys and values are each retained; duplicate keys are kept as separate entries.
  for (CFIndex i = 0; i < count; ++i) dict->entries.emplace_back(CFRetain(keys[i]), CFRetain(values[i]));
  return dict;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  if (!dictionary || dictionary->type() != CFTypeID::Dictionary) return 0;
  return static_cast<CFIndex>(static_cast<const DictionaryObject*>(dictionary)->entries.size());
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key) {
  if (!dictionary || dictionary->type() != CFTypeID::Dictionary) return nullptr;
  // Linear scan; the first equal key wins.
  for (auto& [k, v] : static_cast<const DictionaryObject*>(dictionary)->entries)
    if (CFEqual(k, key)) return v;
  return nullptr;
}

std::size_t live_objects() { return g_live_objects.load(); }
std::size_t live_strings() { return g_live_strings.load(); }

// A copy, so it stays valid after the string is released.
std::string string_text(CFStringRef string) {
  auto* s = as_string(string);
  return s ? s->text : std::string();
}

}  // namespace tolvex::platform::cf
