#pragma once

#include <ruby.h>

#include <cstddef>

// The plug-in's native classes: each Ruby object owns one C++ record (typed data), deleted
// with the object, and every method takes its receiver's record through recordOf, which
// raises ArgumentError "invalid self" for anything else (an object of another class, or
// one without a record), so that no method ever follows a pointer it cannot trust.
namespace KeloPlugin {

template <class T> void deleteRecord(void *record) { delete static_cast<T *>(record); }

template <class T> std::size_t recordSize(const void *) { return sizeof(T); }

// The description of a class whose objects own a T: mark marks the Ruby values the record
// holds, free (deleteRecord by default) ends the record.
template <class T>
constexpr rb_data_type_t recordType(const char *name, RUBY_DATA_FUNC mark = nullptr,
                                    RUBY_DATA_FUNC free = deleteRecord<T>) {
  return {name, {mark, free, recordSize<T>, nullptr, {nullptr}}, nullptr, nullptr, 0};
}

// The allocator of a class whose objects own a T made with its default constructor.
template <class T, const rb_data_type_t *Type> VALUE allocateRecord(VALUE klass) {
  return TypedData_Wrap_Struct(klass, Type, new T);
}

// The record of object, which must be typed data of type with a record and, unless klass is
// Qundef, an instance of klass (nil: the class is not defined yet, nothing is accepted).
template <class T> T *recordOf(VALUE object, const rb_data_type_t *type, VALUE klass = Qundef) {
  if (NIL_P(klass) || !rb_typeddata_is_kind_of(object, type) ||
      (klass != Qundef && !RTEST(rb_obj_is_kind_of(object, klass))) || RTYPEDDATA_DATA(object) == nullptr)
    rb_raise(rb_eArgError, "invalid self");
  return static_cast<T *>(RTYPEDDATA_DATA(object));
}

} // namespace KeloPlugin
