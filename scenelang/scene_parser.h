#pragma once

// The scene language as its users see it: a parser reads .klscene files into objects,
// each with named properties whose values are computed at a time on request.
//
//   KUtils::Parser *parser = KUtils::newParser();
//   parser->setIncludePaths(folder);
//   if (!parser->parse(fileName, progress, nullptr, false)) report(parser->getErrorInfo());
//   parser->enumObjects(&callback, 0);     // every object, in definition order
//   object->getPropertyValue("vertices", value, time);
//   KUtils::deleteParser(parser);
//
// Several files parsed into one parser make one scene: a later file's objects merge into
// those of the same type and name, and properties given again at another time (the
// files' "#time" directives) become animation keys.

#include <cstdint>

#include "scenelang/error_info.h"
#include "scenelang/scene_grammar.h"
#include "scenelang/value.h"
#include "utils/progress_callback.h"

namespace KUtils {

class Object;
class Property;

// Callbacks of the enumerations: an answer of 0 stops the walk.
class EnumObjCallback {
public:
  virtual int32_t onObject(Object *object) = 0;
  virtual ~EnumObjCallback() = default;
};

class EnumPropCallback {
public:
  virtual int32_t onProperty(Property *property) = 0;
  virtual ~EnumPropCallback() = default;
};

// Called with the object and property whose expression refers to a property.
class EnumRefCallback {
public:
  virtual int32_t onReference(Object *object, Property *property) = 0;
  virtual ~EnumRefCallback() = default;
};

class Property {
public:
  virtual const char *getName() = 0;
  // The value at `time`; flags other than 0 make animated values step to the key at or
  // before the time instead of blending. 0, with the error record filled, when the
  // expression cannot be evaluated (the value is then left as it was).
  virtual int32_t evaluate(Value &value, double time, int32_t flags) = 0;
  virtual ErrorInfo getErrorInfo() = 0;
  virtual int32_t enumReferences(EnumRefCallback *callback) = 0;
  // Replaces the expression by the value; 0 for a kind that has no literal form.
  virtual int32_t setValue(const Value &value) = 0;
  virtual int32_t getNumKeys() = 0;
  virtual double getKeyTime(int32_t index) = 0;
  virtual ~Property() = default;
};

class Object {
public:
  virtual const char *getName() = 0;
  virtual const char *getType() = 0;
  virtual int32_t getNumProperties() = 0;
  virtual int32_t enumProperties(EnumPropCallback *callback) = 0;
  // The named property's value at `time`: 0 when there is no such property (the error
  // record unchanged) or its evaluation fails (the property's error record copied).
  virtual int32_t getPropertyValue(const char *name, Value &value, double time) = 0;
  virtual Property *findProperty(const char *name) = 0;
  virtual ErrorInfo getErrorInfo() = 0;
  virtual ~Object() = default;
  // 1 when the naming callback of the parse rejected the object.
  virtual int32_t isRejected() { return 0; }
};

class Parser {
public:
  virtual int32_t parse(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress) = 0;
  virtual int32_t parse(const char *fileName, ProgressCallback *progress, const char *nameAffix, bool affixAfter) = 0;
  // Drops every object; the next parse is a first parse. Include paths and the error
  // record stay.
  virtual void freeObjects() = 0;
  virtual int32_t getNumObjects() = 0;
  // Mode 0: every object; 1: those the last parse added; 2: those its merge changed.
  // Returns the number of callback calls, the one that answered 0 included.
  virtual int32_t enumObjects(EnumObjCallback *callback, int32_t mode) = 0;
  virtual Object *findObject(const char *name) = 0;
  // The last failure of a parse; a successful parse leaves it as it was.
  virtual ErrorInfo getErrorInfo() = 0;
  // ";"-separated folders searched for included files (null: none).
  virtual void setIncludePaths(const char *paths) = 0;
  virtual ~Parser() = default;
  virtual int32_t parse(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress,
                        const char *nameAffix, bool affixAfter) = 0;
};

// Null when the memory cannot be had.
Parser *newParser();
void deleteParser(Parser *parser);

} // namespace KUtils
