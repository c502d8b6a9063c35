#include "utils/plugin_base.h"

#include <cstring>
#include <new>

#include "utils/plugin_manager.h"

void PluginInterface::release() {
  PluginBase *owner = getPlugin();
  if (owner) owner->releaseInterface(this);
}

PluginBase::~PluginBase() {
  // Interfaces are given back in the order they were added, so reverse the
  // newest-first list before walking it.
  InterfaceNode *oldestFirst = nullptr;
  while (interfaces) {
    InterfaceNode *node = interfaces;
    interfaces = node->next;
    node->next = oldestFirst;
    oldestFirst = node;
  }
  while (oldestFirst) {
    InterfaceNode *node = oldestFirst;
    oldestFirst = node->next;
    if (node->iface && node->releaseOnDestroy) node->iface->release();
    delete node;
  }
}

PluginInterface *PluginBase::getInterface(int64_t id) {
  for (InterfaceNode *node = interfaces; node; node = node->next) {
    if (node->iface && node->iface->getInterfaceID() == id) return node->iface;
  }
  return nullptr;
}

void PluginBase::releaseInterface(PluginInterface *) {}

int PluginBase::addInterface(PluginInterface *iface, int releaseOnDestroy) {
  InterfaceNode *node = new (std::nothrow) InterfaceNode;
  if (!node) return 0;
  node->iface = iface;
  node->releaseOnDestroy = releaseOnDestroy;
  node->next = interfaces;
  interfaces = node;
  return 1;
}

int PluginBase::removeInterface(PluginInterface *iface) {
  InterfaceNode **link = &interfaces;
  for (InterfaceNode *node = interfaces; node; node = node->next) {
    if (node->iface == iface) {
      *link = node->next;
      node->iface = nullptr;
      node->next = nullptr;
      delete node;
      return 1;
    }
    link = &node->next;
  }
  return 0;
}

Plugin::~Plugin() {
  delete[] name;
  name = nullptr;
}

void Plugin::setName(const char *text) {
  // Copy before freeing: the text may be this plug-in's own name (or a part of
  // it), which must still be readable while it is copied.
  size_t length = std::strlen(text);
  char *copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  delete[] name;
  name = copy;
}

int64_t Plugin::getPluginID() {
  PluginDesc *desc = getPluginDesc();
  return desc ? desc->getPluginID() : 0;
}

const char *Plugin::getDescName() {
  PluginDesc *desc = getPluginDesc();
  return desc ? desc->getName() : nullptr;
}

void Plugin::deleteThis() {
  PluginDesc *desc = getPluginDesc();
  if (desc) desc->deletePlugin(this);
}
