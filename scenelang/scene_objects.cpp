/*
 * Connects the objects and properties handed to callers with the syntax tree nodes behind them. An
 * object wrapper takes one pooled property wrapper for each property node and keeps them in a
 * singly linked list. Node and wrapper point at each other, which lets lookups and reference walks
 * go from a tree node back to the wrapper a caller may hold. Evaluation runs a fresh visitor over
 * the node and turns the expected exceptions into an error record, which the object copies when a
 * value is asked for by name.
 */
#include "scenelang/scene_objects.h"

#include <cstring>

#include "scenelang/calculation_visitor.h"
#include "scenelang/scene_exceptions.h"

namespace KUtils {

namespace {

ObjectPool<PropertyImpl> &propertyPool() {
  static ObjectPool<PropertyImpl> pool;
  return pool;
}

bool sameName(const CharString &name, const char *wanted) {
  return name.ptr() && wanted && strcmp(name.ptr(), wanted) == 0;
}

} // namespace

// --- properties ----------------------------------------------------------------------

PropertyImpl *PropertyImpl::take(PropertyAST *property) {
  // Every field is set here, so nothing depends on the state in which the pool hands the wrapper
  // over.
  PropertyImpl *p = propertyPool().take();
  p->next = nullptr;
  p->node = property;
  p->error_ = ErrorInfo();
  property->property = p;
  return p;
}

void PropertyImpl::release() {
  // A later take() on the same node redirects its back pointer to the newer wrapper, and that link
  // must survive the release of this one.
  if (node && node->property == this) node->property = nullptr;
  node = nullptr;
  next = nullptr;
  // The downcast holds only for wrappers that came from the pool, so release() must not be called
  // on a PropertyImpl created any other way.
  propertyPool().release(static_cast<PoolElement<PropertyImpl> *>(this));
}

int PropertyImpl::inUse() { return propertyPool().inUse(); }

const char *PropertyImpl::getName() { return node ? node->name.ptr() : nullptr; }

// Only the three exception types caught below become an error record; anything else passes on to
// the caller.
int32_t PropertyImpl::evaluate(Value &value, double time, int32_t flags) {
  if (!node) return 0;
  CharString text;
  try {
    CalculationVisitor calculation;
    calculation.setTime(time);
    calculation.setFlags(flags);
    // Evaluating into a local keeps the caller's value untouched when the expression throws
    // halfway.
    Value result;
    node->evaluate(result, calculation);
    value = result;
    return 1;
  } catch (const InvalidOpException &e) {
    text = e.message();
  } catch (const BadRefException &e) {
    text = e.message();
  } catch (const NotIndexableException &) {
    text = "Index out of range";
  }
  CharString message = "Property \"";
  message += node->name;
  message += "\": ";
  message += text;
  error_ = ErrorInfo(node->fileName, node->line, message);
  return 0;
}

int32_t PropertyImpl::enumReferences(EnumRefCallback *callback) {
  if (!node || !callback) return 0;
  int32_t calls = 0;
  for (PropertyAST::Referrer *r = node->referrers; r; r = r->next) {
    ++calls;
    // Either argument reaches the callback as null when the referring node has no wrapper at
    // present.
    Object *object = r->object ? r->object->object : nullptr;
    Property *property = r->property ? r->property->property : nullptr;
    if (!callback->onReference(object, property)) break;
  }
  return calls;
}

int32_t PropertyImpl::setValue(const Value &value) { return node ? node->setValue(value) : 0; }

int32_t PropertyImpl::getNumKeys() {
  if (!node || !node->expression || !node->expression->isInterpolation()) return 0;
  return static_cast<InterpolateExpressionAST *>(node->expression)->keyCount;
}

double PropertyImpl::getKeyTime(int32_t index) {
  // This check also guards the cast below: without a node or an interpolation the key count is 0,
  // so every index is refused.
  if (index < 0 || index >= getNumKeys()) return 0.0;
  KeyList *k = static_cast<InterpolateExpressionAST *>(node->expression)->keys;
  for (int i = 0; k && i < index; ++i) k = k->next;
  // A key time written as a computed expression has no literal number: 0.
  if (!k || !k->time) return 0.0;
  auto *literal = dynamic_cast<NumberExpressionAST *>(k->time);
  return literal ? literal->value : 0.0;
}

// --- objects -------------------------------------------------------------------------

const char *ObjectImpl::getName() { return node ? node->name.ptr() : nullptr; }
const char *ObjectImpl::getType() { return node ? node->type.ptr() : nullptr; }

void ObjectImpl::reset() {
  releaseProperties();
  node = nullptr;
  rememberedCount = 0;
}

void ObjectImpl::setObject(ObjectAST *object) {
  node = object;
  object->object = this;
  // The node lists its newest definition first; taking them from the head and putting
  // each wrapper in front leaves the wrappers in definition order.
  for (PropertyAST *p = object->properties; p; p = p->next) addProperty(p);
}

void ObjectImpl::addProperty(PropertyAST *property) {
  PropertyImpl *p = PropertyImpl::take(property);
  p->next = properties_;
  properties_ = p;
  ++count_;
}

void ObjectImpl::releaseProperties() {
  for (PropertyImpl *p = properties_; p;) {
    // release() clears the link, so the successor has to be read first.
    PropertyImpl *n = p->next;
    p->release();
    p = n;
  }
  properties_ = nullptr;
  count_ = 0;
}

int32_t ObjectImpl::enumProperties(EnumPropCallback *callback) {
  if (!callback) return 0;
  int32_t calls = 0;
  for (PropertyImpl *p = properties_; p; p = p->next) {
    ++calls;
    if (!callback->onProperty(p)) break;
  }
  return calls;
}

Property *ObjectImpl::findProperty(const char *name) {
  // The node holds one property of each name and finds it by its index; its wrapper is
  // this object's.
  if (node && name) {
    const PropertyAST *found = node->findProperty(CharString(name));
    if (!found) return nullptr;
    // A node without a wrapper falls through to the search by name in the list.
    if (found->property) return found->property;
  }
  for (PropertyImpl *p = properties_; p; p = p->next)
    if (p->node && sameName(p->node->name, name)) return p;
  return nullptr;
}

int32_t ObjectImpl::getPropertyValue(const char *name, Value &value, double time) {
  Property *p = findProperty(name);
  if (!p) return 0;
  if (p->evaluate(value, time, 0)) return 1;
  error_ = p->getErrorInfo();
  return 0;
}

int32_t ObjectImpl::isRejected() { return node && (node->flags & ObjectAST::Rejected) ? 1 : 0; }

} // namespace KUtils
