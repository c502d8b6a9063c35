#pragma once

#include <ruby.h>

// Module functions of Kelo that prepare, start, watch and stop the plug-in's renderer,
// and that size and time its image.
namespace KeloPlugin {

VALUE initRender(VALUE self, VALUE scene);
VALUE startRender(VALUE self, VALUE options);
VALUE startRenderSequence(VALUE self, VALUE mode, VALUE frames);
VALUE continueRenderSequence(VALUE self);
VALUE renderKlscene(VALUE self, VALUE path);
VALUE cancelRender(VALUE self);
VALUE isRtActive(VALUE self);
VALUE isRenderingImage(VALUE self);
VALUE isRenderFinished(VALUE self);
VALUE wasRenderCancelled(VALUE self);
VALUE renderStatus(VALUE self);
VALUE renderMode(VALUE self);
VALUE setRtAutocommit(VALUE self, VALUE value);
VALUE rtCommit(VALUE self);
VALUE clearRenderer(VALUE self);
VALUE appQuit(VALUE self);
VALUE setRenderSize(VALUE self, VALUE width, VALUE height);
VALUE setAnimationEnabled(VALUE self, VALUE value);
VALUE setTime(VALUE self, VALUE time);
VALUE saveGiMap(VALUE self, VALUE kind, VALUE path);

} // namespace KeloPlugin
