# Shared by the model-parsing tests: one plug-in start-up per process with the host
# stand-in, the scripts' objects the parser calls (Kelo::LiveScene's transform cache,
# Kelo::MaterialSync), and templates read back as plain data.
require 'json'
require 'plugin_test_helper'

module ModelTest
  include PluginTest

  # The transform cache of the live scene: placements by instance; fetch of another key
  # raises KeyError as a Hash does.
  class TransformCache
    attr_reader :entries

    def initialize
      @entries = {}
    end

    def fetch(instance)
      @entries.fetch(instance)
    end
  end

  def self.start
    return if defined?(@started)
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    folder = PluginTest.scratch('model-main')
    File.write(File.join(folder, 'main.rb'), <<~RUBY)
      module Kelo
        module MaterialSync
          def self.find_skp_material_by_id(id)
            Sketchup.active_model.materials.find { |m| m.entityID == id }
          end
        end
        class LiveScene
          def self.active = (@active ||= new)
          def transform_cache = (@cache ||= ModelTest::TransformCache.new)
        end
      end
    RUBY
    Kelo.init(File.join(folder, 'main.rb'))
    require File.join(PluginTest::TEST_DIR, 'kelo_table_reader')
    @started = true
  end

  # A new host model for a test (the plug-in started first) and an empty transform cache.
  def new_test_model
    ModelTest.start
    model = SketchupStandin.new_model
    Kelo::LiveScene.active.transform_cache.entries.clear
    model
  end

  # A template as plain data, for comparisons and for the Python oracle.
  def self.dump(mesh)
    return nil if mesh.nil?
    r = KeloTableReader
    { 'points' => r.vectors(mesh.points), 'normals' => r.vectors(mesh.normals), 'faces' => r.ints(mesh.faces),
      'material_ids' => r.ints(mesh.material_ids), 'edge_visibility' => r.ints(mesh.edge_visibility),
      'front_uvs' => r.vectors(mesh.front_uvs), 'back_uvs' => r.vectors(mesh.back_uvs),
      'materials' => mesh.materials.map { |m| m.is_a?(Array) ? m.map { |x| x&.name } : m&.name },
      'inherit' => mesh.inherit? }
  end

  def self.dump_all(hash)
    hash.map { |key, mesh| [key, dump(mesh)] }
  end

  def square(entities, x, y, size, z = 0, **options)
    entities.add_face([[x, y, z], [x + size, y, z], [x + size, y + size, z], [x, y + size, z]], **options)
  end
end
