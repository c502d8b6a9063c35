#pragma once

// The objects and properties a parser hands out: thin wrappers around the nodes of the
// held program. They copy nothing: names, types and values are read from the tree at
// every call, so a later merge or a renaming shows through at once. Wrappers come from
// pools (objects from their parser's, properties from one pool of the process) and are
// handed back, never freed one by one.

#include "scenelang/ast.h"
#include "scenelang/scene_parser.h"

namespace KUtils {

class PropertyImpl : public Property {
public:
  PropertyImpl() = default;

  const char *getName() override;
  int32_t evaluate(Value &value, double time, int32_t flags) override;
  ErrorInfo getErrorInfo() override { return error_; }
  int32_t enumReferences(EnumRefCallback *callback) override;
  int32_t setValue(const Value &value) override;
  int32_t getNumKeys() override;
  double getKeyTime(int32_t index) override;

  // A wrapper of the process-wide pool for the node (which then points to it).
  static PropertyImpl *take(PropertyAST *node);
  // Back to the pool.
  void release();
  // Wrappers of the process-wide pool in use (tests).
  static int inUse();

  PropertyImpl *next = nullptr;
  PropertyAST *node = nullptr;

private:
  ErrorInfo error_;
};

class ObjectImpl : public Object {
public:
  ObjectImpl() = default;
  ~ObjectImpl() override { releaseProperties(); }

  const char *getName() override;
  const char *getType() override;
  int32_t getNumProperties() override { return count_; }
  int32_t enumProperties(EnumPropCallback *callback) override;
  int32_t getPropertyValue(const char *name, Value &value, double time) override;
  Property *findProperty(const char *name) override;
  ErrorInfo getErrorInfo() override { return error_; }
  int32_t isRejected() override;

  // Wraps the object and every property it has (in definition order).
  void setObject(ObjectAST *object);
  // A wrapper for one more property, ahead of the others.
  void addProperty(PropertyAST *property);
  void releaseProperties();
  void reset();

  ObjectAST *node = nullptr;
  int32_t rememberedCount = 0; // property count before a merge (the parse driver's)

private:
  PropertyImpl *properties_ = nullptr;
  int32_t count_ = 0;
  ErrorInfo error_;
};

} // namespace KUtils
