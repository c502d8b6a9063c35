#pragma once

// What the plug-in tests hand the manager as its opaque host pointer; the
// test libraries write every attach, detach and deletion into it.
struct TestPluginHost {
  void (*note)(TestPluginHost *self, const char *event);
  void *user;
};
