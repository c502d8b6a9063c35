/*
 * Checks Ruby values, converts them to C++ numbers, texts and transforms, and builds Ruby Strings,
 * Symbols and booleans from C++ data. The converters test type or class first and read the value's
 * storage only afterwards, since the raw reads do no checking of their own. Failures leave through
 * rb_raise, which jumps over C++ frames without running destructors. The transform conversion also
 * relies on a shared table of host classes, which must be filled before its first use.
 */
#include "plugin/ruby_values.h"

#include <cstring>
#include <initializer_list>

namespace KeloRuby {

const char *typeName(int typeCode) {
  // The names of the run time's type codes, built from its own constants so that the
  // names stay right whatever the numbers are.
  switch (typeCode) {
  case T_NONE: return "None";
  case T_OBJECT: return "Object";
  case T_CLASS: return "Class";
  case T_MODULE: return "Module";
  case T_FLOAT: return "Float";
  case T_STRING: return "String";
  case T_REGEXP: return "Regexp";
  case T_ARRAY: return "Array";
  case T_HASH: return "Hash";
  case T_STRUCT: return "Struct";
  case T_BIGNUM: return "Bignum";
  case T_FILE: return "File";
  case T_DATA: return "Data";
  case T_MATCH: return "Match";
  case T_COMPLEX: return "Complex";
  case T_RATIONAL: return "Rational";
  case T_NIL: return "Nil";
  case T_TRUE: return "True";
  case T_FALSE: return "False";
  case T_SYMBOL: return "Symbol";
  case T_FIXNUM: return "Fixnum";
  case T_UNDEF: return "Undef";
  case T_NODE: return "Node";
  case T_ICLASS: return "Iclass";
  case T_ZOMBIE: return "Zombie";
  case T_MASK: return "Mask";
  default: return "Unknown type";
  }
}

int typeCodeOf(VALUE value) { return rb_type(value); }

const char *className(VALUE value) { return rb_obj_classname(value); }

void expectType(VALUE value, int typeCode, const char *message, VALUE exceptionClass) {
  if (typeCodeOf(value) == typeCode) return;
  if (message != nullptr) rb_raise(exceptionClass, "%s", message);
  rb_raise(exceptionClass, "Expected %s but got %s", typeName(typeCode), typeName(typeCodeOf(value)));
}

// rb_obj_class skips singleton classes, so an object with methods of its own still passes, while
// an instance of a subclass fails.
void expectClass(VALUE value, VALUE klass, const char *message, VALUE exceptionClass) {
  if (rb_obj_class(value) == klass) return;
  if (message != nullptr) rb_raise(exceptionClass, "%s", message);
  rb_raise(exceptionClass, "Expected %s but got %s", rb_class2name(klass), className(value));
}

// With a 64-bit long, 4294967301 (2^32 + 5) gives 5 and 4294967295 gives -1: large values wrap
// instead of raising.
int32_t toInt(VALUE value) {
  if (!FIXNUM_P(value)) rb_raise(rb_eStandardError, "Expected %s but got %s", "Fixnum", typeName(typeCodeOf(value)));
  // The low 32 bits, as the renderer's 32-bit values take them.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(FIX2LONG(value))));
}

double toDouble(VALUE value) {
  if (!RB_FLOAT_TYPE_P(value))
    rb_raise(rb_eStandardError, "Expected %s but got %s", "Float", typeName(typeCodeOf(value)));
  return rb_num2dbl(value);
}

void toTransform(VALUE value, float result[12]) {
  const VALUE klass = hostClasses().transformation;
  // DATA_PTR checks nothing, so this exact class match is all that justifies reading the object's
  // data as doubles.
  expectClass(value, klass);
  const double *d = static_cast<const double *>(DATA_PTR(value));
  if (d == nullptr)
    rb_raise(rb_eStandardError, "Expected %s but got %s", rb_class2name(klass), "an uninitialized object");
  // Entry i names the source element of result[i]: result[1] takes d[3] and result[3] takes d[1],
  // which swaps rows and columns, while the offset in 9 to 11 stays in place.
  static const int order[12] = {0, 3, 6, 1, 4, 7, 2, 5, 8, 9, 10, 11};
  for (int i = 0; i < 12; ++i) result[i] = static_cast<float>(d[order[i]]);
}

void requireBlock() {
  if (!rb_block_given_p()) rb_raise(rb_eArgError, "Block expected");
}

// There is no fallback text as in expectType, so message must not be null.
void ensure(bool condition, const char *message, VALUE exceptionClass) {
  if (!condition) rb_raise(exceptionClass, "%s", message);
}

void ensureTruthy(VALUE value, const char *message, VALUE exceptionClass) {
  ensure(RTEST(value), message, exceptionClass);
}

VALUE textValue(VALUE value, bool allowToS) {
  if (RB_TYPE_P(value, T_STRING)) return value;
  if (!allowToS) rb_raise(rb_eStandardError, "Expected String but got %s", className(value));
  if (!rb_respond_to(value, rb_intern("to_s")))
    rb_raise(rb_eStandardError, "Could not convert %s to String", className(value));
  // A to_s may return something other than a String; rb_check_string_type then gives nil, which
  // becomes the conversion error below.
  const VALUE text = rb_check_string_type(rb_funcall(value, rb_intern("to_s"), 0));
  if (NIL_P(text)) rb_raise(rb_eStandardError, "Could not convert %s to String", className(value));
  return text;
}

// Takes the String by reference because a cut replaces the caller's variable: "ab\0cd" becomes a
// new String "ab", and the pointer belongs to that one. Without the cut, rb_string_value_cstr
// would raise on the embedded NUL.
const char *cText(VALUE &string) {
  const char *bytes = RSTRING_PTR(string);
  const long length = RSTRING_LEN(string);
  if (std::memchr(bytes, '\0', static_cast<size_t>(length)) != nullptr)
    string = rb_str_new(bytes, static_cast<long>(strnlen(bytes, static_cast<size_t>(length))));
  return rb_string_value_cstr(&string);
}

std::string valueToStdString(VALUE value, bool allowToS) {
  VALUE text = textValue(value, allowToS);
  // cText finishes before copy is constructed, so a raise in it cannot skip the destructor of
  // copy.
  const std::string copy(cText(text));
  RB_GC_GUARD(text);
  return copy;
}

VALUE utf8String(const char *text) { return rb_utf8_str_new_cstr(text != nullptr ? text : ""); }

VALUE utf8String(const std::string &text) { return rb_utf8_str_new(text.data(), static_cast<long>(text.size())); }

VALUE toSymbol(const char *text) { return rb_to_symbol(utf8String(text)); }

// Only the low byte counts: 256 gives false, 257 gives true.
VALUE rubyBool(int flag) { return (flag & 0xff) != 0 ? Qtrue : Qfalse; }

std::string trimRight(const std::string &text, const char *set) {
  const size_t last = text.find_last_not_of(set);
  // For "ab  " and a set of one space, last is 1 and substr keeps 2 characters.
  return last == std::string::npos ? text : text.substr(0, last + 1);
}

std::string trimLeft(const std::string &text, const char *set) {
  const size_t first = text.find_first_not_of(set);
  return first == std::string::npos ? text : text.substr(first);
}

namespace {
// Each member is nil until cacheHostClasses has run.
HostClasses cachedClasses;
}

const HostClasses &hostClasses() { return cachedClasses; }

void cacheHostClasses() {
  // Collected in a local first, so a lookup that raises midway leaves cachedClasses as it was.
  HostClasses found;
  found.texture = rb_path2class("Sketchup::Texture");
  found.image = rb_path2class("Sketchup::Image");
  found.face = rb_path2class("Sketchup::Face");
  found.entities = rb_path2class("Sketchup::Entities");
  found.componentDefinition = rb_path2class("Sketchup::ComponentDefinition");
  found.model = rb_path2class("Sketchup::Model");
  found.transformation = rb_path2class("Geom::Transformation");
  found.point = rb_path2class("Geom::Point3d");
  found.vector = rb_path2class("Geom::Vector3d");
  // The collector does not scan C++ statics, so each class is registered before the table is
  // published.
  for (VALUE klass : {found.texture, found.image, found.face, found.entities, found.componentDefinition, found.model,
                      found.transformation, found.point, found.vector})
    rb_gc_register_mark_object(klass);
  cachedClasses = found;
}

} // namespace KeloRuby
