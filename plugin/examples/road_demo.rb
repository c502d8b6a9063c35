# The host plug-in's whole road in plain ruby: a host model (built in the host stand-in) is
# parsed into mesh templates, a scene with a material goes to the plug-in's renderer, the
# templates become meshes and the textures bitmap buffers, the render runs until its image
# is ready, and the renderer writes its scene file. One template is also saved as a proxy
# mesh file.
#
#   ruby -I build/bin -I build/bin/host-api plugin/examples/road_demo.rb <scratch folder>
require 'json'
require 'sketchup_standin'
require_relative 'road_model'

work = ARGV.fetch(0)
ENV['XDG_DATA_HOME'] = File.join(work, 'data')
ENV['KELO_FAKEUI_LOG'] = File.join(work, 'ui.log')
File.write(File.join(work, 'main.rb'), RoadModel::HOST_SCRIPT)

module Kelo; end
require 'KfS2017'
puts "Kelo.init: #{Kelo.init(File.join(work, 'main.rb'))}"

built = RoadModel.build
templates = Kelo.parse_model(built.model)
names = { 'Model' => 'Model' }
[built.chair, built.table, built.table_top].each { |d| names[d.entityID] = d.name }
puts "Kelo.parse_model: #{templates.size} templates"
templates.each do |key, t|
  puts format('  %-10s %3d triangles, materials %s', names[key], t.faces.size / 3,
              t.materials.map { |m| m.is_a?(Array) ? m.map { |x| x&.name } : m&.name }.inspect)
end

scene = Kelo::Scene.new('Road')
scene.send(:create_default_plugin, 'MtlSingleBRDF', '/Wood', false)
scene.set_param('/Wood/KeloBRDF', 'diffuse', 'Color(0.59, 0.39, 0.2)')
puts "Kelo.init_render(scene): #{Kelo.init_render(scene)}"

templates.each do |key, t|
  Kelo.create_mesh("/Geometry/#{names[key].tr(' ', '_')}", t.points, t.faces, t.normals, t.front_uvs, t.back_uvs,
                   t.material_ids, t.edge_visibility, false)
end
Kelo.export_texture(built.wood.texture, '/Wood/Bitmap')
Kelo.export_texture(built.image, '/Picture/Bitmap')
puts 'meshes and bitmap buffers sent to the renderer'

ready = false
Kelo.on(:imageReady) { ready = true }
Kelo.start_render({})
deadline = Time.now + 60
SketchupStandin.pump(0.1) until ready || Time.now > deadline
finished = lambda do
  File.readlines(ENV['KELO_FAKEUI_LOG']).map { |l| JSON.parse(l)['action'] }.compact.any? do |a|
    a['msgName'] == 'windowSendMessage' && a['msgArgs'][1] == 'updateProgress' && a['msgArgs'][2].include?('"Finished"')
  end
end
SketchupStandin.pump(0.1) until finished.call || Time.now > deadline
puts "imageReady: #{ready}; the interface was told the render finished: #{finished.call}"

path = File.join(work, 'road.klscene')
puts "Kelo.export_scene: #{Kelo.export_scene(path)}"
puts 'the renderer\'s scene file (its plugins and classes):'
File.readlines(path, chomp: true).drop(1).each { |line| puts "  #{line.split("\t").first(2).join("\t")}" }

proxy = Kelo::KLMeshFile.new
chair = templates[built.chair.entityID]
proxy.add_mesh('/Chair', chair.points, chair.faces, chair.normals, chair.front_uvs, chair.back_uvs,
               chair.material_ids, nil)
puts "the chair saved as a proxy mesh file: #{proxy.save(File.join(work, 'chair.klmesh'))}"
