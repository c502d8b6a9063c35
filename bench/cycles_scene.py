"""Blender's side of kdenoise_cycles_bench: a small scene (a floor, a cube, a glossy and a
glass sphere under an area light and a sky) rendered with Cycles on the processor into a
multilayer EXR (the Combined colour and the view layer's passes), at the sample count and
seed given:  blender -b --factory-startup --python cycles_scene.py -- OUT.exr SAMPLES SEED W H"""

import sys

import bpy

out, samples, seed, width, height = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
for o in list(bpy.data.objects):
    bpy.data.objects.remove(o, do_unlink=True)


def material(name, colour, roughness=0.5, metallic=0.0, transmission=0.0):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes["Principled BSDF"]
    bsdf.inputs["Base Color"].default_value = colour
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    bsdf.inputs["Transmission"].default_value = transmission
    return m


bpy.ops.mesh.primitive_plane_add(size=20)
bpy.context.object.data.materials.append(material("floor", (0.6, 0.55, 0.5, 1), 0.8))
bpy.ops.mesh.primitive_cube_add(size=1.6, location=(-1.6, 0.6, 0.8), rotation=(0, 0, 0.6))
bpy.context.object.data.materials.append(material("cube", (0.8, 0.15, 0.1, 1), 0.4))
bpy.ops.mesh.primitive_uv_sphere_add(radius=0.9, location=(0.7, -0.3, 0.9), segments=64, ring_count=32)
bpy.ops.object.shade_smooth()
bpy.context.object.data.materials.append(material("metal", (0.9, 0.8, 0.5, 1), 0.25, 1.0))
bpy.ops.mesh.primitive_uv_sphere_add(radius=0.6, location=(2.2, 1.2, 0.6), segments=64, ring_count=32)
bpy.ops.object.shade_smooth()
bpy.context.object.data.materials.append(material("glass", (1, 1, 1, 1), 0.05, 0.0, 1.0))
bpy.ops.object.light_add(type="AREA", location=(2, -3, 5))
bpy.context.object.data.energy = 350
bpy.context.object.data.size = 1.5
bpy.ops.object.camera_add(location=(6.5, -6.0, 3.6), rotation=(1.2, 0, 0.82))
scene.camera = bpy.context.object
world = scene.world or bpy.data.worlds.new("world")
scene.world = world
world.use_nodes = True
world.node_tree.nodes["Background"].inputs["Color"].default_value = (0.35, 0.45, 0.6, 1)
world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.6

scene.render.engine = "CYCLES"
scene.cycles.device = "CPU"
scene.cycles.samples = int(samples)
scene.cycles.seed = int(seed)
scene.cycles.use_adaptive_sampling = False
scene.cycles.use_denoising = False
scene.render.resolution_x = int(width)
scene.render.resolution_y = int(height)
scene.render.resolution_percentage = 100
layer = scene.view_layers[0]
layer.use_pass_normal = True
layer.use_pass_position = True
scene.render.image_settings.file_format = "OPEN_EXR_MULTILAYER"
scene.render.image_settings.color_depth = "32"
scene.render.filepath = out
bpy.ops.render.render(write_still=True)
