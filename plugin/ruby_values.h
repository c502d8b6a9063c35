#pragma once

#include <ruby.h>

#include <string>

// The rules for the Ruby values that cross into the plug-in: how a value's type is
// told and named, how arguments are checked and converted, and how texts cross.
// Every check raises through the run time (it does not return on failure), so callers
// convert their arguments before they make any C++ object that owns memory.
namespace KeloRuby {

// The name of a run-time type code ("Fixnum" for a small Integer, "Bignum" for a large
// one, "Unknown type" for codes without a name).
const char *typeName(int typeCode);
// A value's type code, with the immediates told apart (RB_TYPE_P's codes).
int typeCodeOf(VALUE value);
// The name of a value's class ("Integer" for every integer on this run time).
const char *className(VALUE value);

// Returns when the value has the type code; otherwise raises the exception class with
// the message (printed as is) or, without one, "Expected <type> but got <type>".
void expectType(VALUE value, int typeCode, const char *message = nullptr, VALUE exceptionClass = rb_eStandardError);
// The same for the value's class, which must be exactly the class (not a subclass).
void expectClass(VALUE value, VALUE klass, const char *message = nullptr, VALUE exceptionClass = rb_eStandardError);

// The low 32 bits of a small Integer; anything else raises "Expected Fixnum but got ...".
int32_t toInt(VALUE value);
// A Float's value; anything else (integers too) raises "Expected Float but got ...".
double toDouble(VALUE value);
// The 3x3 part of a host Geom::Transformation transposed, then its offset: the
// matrix-and-offset form of a renderer transform. The value's class must be exactly the
// class looked up when the plug-in loaded.
void toTransform(VALUE value, float result[12]);

// Raises ArgumentError "Block expected" when the current call has no block.
void requireBlock();
// Raises the class with the message (printed as is) when the condition is false / the
// value is nil or false.
void ensure(bool condition, const char *message, VALUE exceptionClass = rb_eStandardError);
void ensureTruthy(VALUE value, const char *message, VALUE exceptionClass = rb_eStandardError);

// The String that holds a value's text: the value itself when it is a String; else,
// with allowToS, the result of its to_s ("Could not convert <class> to String" when it
// has none); without allowToS, "Expected String but got <class>". The caller keeps the
// returned String on its stack while it uses the text.
VALUE textValue(VALUE value, bool allowToS);
// The NUL-terminated text of a String (cut at an embedded NUL, as C sees it). The text
// belongs to the String, which the caller keeps reachable.
const char *cText(VALUE &string);
// valueText copied into an owned text.
std::string valueToStdString(VALUE value, bool allowToS);

// A new String with the bytes of a text, marked UTF-8 (the bytes are not converted).
VALUE utf8String(const char *text);
VALUE utf8String(const std::string &text);
VALUE toSymbol(const char *text);
// true when the low byte of the flag is not zero.
VALUE rubyBool(int flag);

// The text without the trailing (leading) characters of the set; a text made only of
// such characters, and the empty text, come back unchanged.
std::string trimRight(const std::string &text, const char *set);
std::string trimLeft(const std::string &text, const char *set);

// The host's classes, looked up by path once when the plug-in loads.
struct HostClasses {
  VALUE texture = Qnil;
  VALUE image = Qnil;
  VALUE face = Qnil;
  VALUE entities = Qnil;
  VALUE componentDefinition = Qnil;
  VALUE model = Qnil;
  VALUE transformation = Qnil;
  VALUE point = Qnil;
  VALUE vector = Qnil;
};
const HostClasses &hostClasses();
// Looks them up (the run time raises for a class the host lacks) and keeps them from
// the collector.
void cacheHostClasses();

} // namespace KeloRuby
