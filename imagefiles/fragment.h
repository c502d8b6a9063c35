#pragma once

#include <cstdint>

#include "utils/plugin_base.h"

// Image fragments: samples of the surfaces seen through a pixel, each with
// fixed colour, opacity, depth, normal, id and coverage values and a data
// record holding one part per channel of the region that handed it out.
// Fragments are added up over sub-samples, composited front to back, compared
// to decide whether a pixel needs more samples, and resolved into pixels.

namespace KUtils {

class KLRegionData;
class FragmentManager;

// The per-sample colour operation that fragment shading applies.
class FragmentFilter {
public:
  virtual ~FragmentFilter() = default;
  // out = the operation applied to in.
  virtual void filterColor(float *out, const float *in, int x, void *context, int flags) = 0;
  // Non-zero: the operation applies to the whole colour at once.
  virtual int test() = 0;
};

class Fragment {
public:
  virtual ~Fragment() = default;
  virtual int getId() = 0;
  virtual void setId(int id) = 0;
  virtual void add(Fragment *other, const float *weight, int mode) = 0;
  virtual void scale(const float *weight, int mode) = 0;
  virtual void setColor(const float *color) = 0;
  virtual void getChannelValue(int channel, void *out) = 0;
  virtual void setChannelValue(int channel, const void *value) = 0;
  virtual void *channelData(int channel) = 0;
  virtual void getByAlias(int alias, void *out) = 0;
  virtual void setByAlias(int alias, const void *value) = 0;
  virtual void *addressByAlias(int alias) = 0;
  virtual void initVariant(int variant) = 0;
  virtual void shade(FragmentFilter *filter, int mode, int x, void *context) = 0;
  virtual void getColorAlpha(float *rgba) = 0;
};

class KLFragment : public Fragment {
public:
  // Ids with a meaning of their own.
  static constexpr int kAccumulatorId = -2;
  static constexpr int kExcludedId = -3;
  // Built-in values reached by alias id.
  enum BuiltIn {
    ALIAS_COLOR = 1,
    ALIAS_ALPHA = 2,
    ALIAS_TRANSPARENCY = 3,
    ALIAS_EXTRA_COLOR = 4,
    ALIAS_DEPTH = 5,
    ALIAS_OBJECT_ID = 6,
    ALIAS_NORMAL = 7,
    ALIAS_FILTER = 8,
    ALIAS_NONE = 9,
    ALIAS_COVERAGE = 10,
  };

  int getId() override { return id; }
  void setId(int value) override { id = value; }
  void add(Fragment *other, const float *weight, int mode) override;
  void scale(const float *weight, int mode) override;
  void setColor(const float *c) override;
  void getChannelValue(int channel, void *out) override;
  void setChannelValue(int channel, const void *value) override;
  void *channelData(int channel) override;
  void getByAlias(int alias, void *out) override;
  void setByAlias(int alias, const void *value) override;
  void *addressByAlias(int alias) override;
  void initVariant(int variant) override;
  void shade(FragmentFilter *f, int mode, int x, void *context) override;
  void getColorAlpha(float *rgba) override;

  // Whether the record does not hold the given variant's initial contents.
  bool needsInit(int variant) const { return (state & 6) != 2 * variant + 2; }
  // The record may have changed: it no longer holds a variant.
  void invalidate() { state &= ~6; }

  KLFragment *next = nullptr;
  int id = 0;
  int state = 0; // bit 0 a sample was taken in; bits 1-2 2 x variant + 2
  KLRegionData *owner = nullptr;
  float color[3] = {0, 0, 0};
  float alpha[3] = {0, 0, 0};
  float extraColor[3] = {0, 0, 0};
  float transparency[3] = {0, 0, 0};
  float filter[3] = {0, 0, 0};
  int objectId = -1;
  float normal[3] = {0, 0, 0};
  float depth = 0;
  float coverage = 0;
  char *record = nullptr;
};

// A pooled fragment and its free-list link.
template <typename T> struct PoolElement {
  T item;
  PoolElement *nextFree = nullptr;
};

// Hands fragments out and takes them back.
class FragmentManager : public PluginBase {
public:
  virtual KLFragment *newFragment() = 0;
  virtual int freeFragment(KLFragment *fragment) = 0;
};

// A singly linked list of fragments from one owner.
class FragmentList {
public:
  explicit FragmentList(FragmentManager *owner = nullptr) : owner_(owner) {}
  FragmentList(const FragmentList &) = delete;
  FragmentList &operator=(const FragmentList &) = delete;

  // Gives every fragment back to the owner.
  void release();
  // The same, and forgets the owner; answers 0.
  int releaseAll();
  // Forgets owner and fragments without giving anything back.
  void detach() {
    owner_ = nullptr;
    head_ = nullptr;
  }
  // The first fragment with that id, else a new one appended at the tail;
  // null without an owner or when none can be had.
  KLFragment *findOrAdd(int id);
  KLFragment *findOrAdd(int id, int *found);
  // A new fragment at the head; null when none can be had.
  KLFragment *push(int id);
  void addList(FragmentList &other, float w);
  void scaleAll(float x);
  void setColorAll(const float *color);
  void shadeAll(FragmentFilter *filter, int mode, int x, void *context);

  KLFragment *head() const { return head_; }
  FragmentManager *owner() const { return owner_; }

private:
  FragmentManager *owner_;
  KLFragment *head_ = nullptr;
};

} // namespace KUtils
