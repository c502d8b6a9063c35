# A small host model that uses what the plug-in exports: a wall with a window opening
# painted with a textured material, a chair component placed twice, a table group holding
# a nested group, and an image entity. Built in the host stand-in; shared by the demo and
# the plug-in's tests.
module RoadModel
  # A 2 x 2 wood texture (24 bits) and a 2 x 1 picture with alpha (32 bits).
  WOOD_PIXELS = [150, 100, 50, 130, 90, 40, 140, 95, 45, 120, 80, 35].freeze
  PICTURE_PIXELS = [10, 20, 30, 255, 200, 210, 220, 128].freeze

  # What the host's own scripts define and the model parser calls.
  HOST_SCRIPT = <<~RUBY
    module Kelo
      module MaterialSync
        def self.find_skp_material_by_id(id) = Sketchup.active_model.materials.find { |m| m.entityID == id }
      end
      class LiveScene
        def self.active = (@active ||= new)
        def transform_cache = (@cache ||= {})
      end
      class Scene
        class Plugin
          def initialize(*); end
        end
      end
    end
  RUBY

  Model = Struct.new(:model, :wood, :red, :image, :chair, :table, :table_top, keyword_init: true)

  module_function

  def square(entities, x, y, size, z = 0, **options)
    entities.add_face([[x, y, z], [x + size, y, z], [x + size, y + size, z], [x, y + size, z]], **options)
  end

  # Builds the model into a new stand-in model and makes it the active one.
  def build(model = SketchupStandin.new_model)
    wood = model.add_material('Wood')
    wood.set_texture(2, 2, 24, WOOD_PIXELS.pack('C*'))
    red = model.add_material('Red')

    # The wall: one face with a hole where the window goes.
    model.entities.add_face([[0, 0, 0], [4, 0, 0], [4, 0, 3], [0, 0, 3]],
                            holes: [[[1, 0, 1], [2, 0, 1], [2, 0, 2], [1, 0, 2]]], front: wood)

    # A chair, placed twice.
    chair = model.add_definition('Chair')
    square(chair.entities, 0, 0, 1, front: red)
    square(chair.entities, 0, 0, 1, 1, front: red)
    model.entities.add_instance(chair, Geom::Transformation.new([5, 0, 0]))
    model.entities.add_instance(chair, Geom::Transformation.new([7, 0, 0]))

    # A table group holding its top as a group of its own.
    table = model.add_definition('Table', group: true)
    table_top = model.add_definition('Table top', group: true)
    square(table.entities, 0, 0, 0.2)
    square(table_top.entities, 0, 0, 2, 1, front: wood)
    table.entities.add_instance(table_top, Geom::Transformation.new([0, 0, 0.5]))
    model.entities.add_instance(table, Geom::Transformation.new([0, 3, 0]))

    image = model.add_image(2, 1, 32, PICTURE_PIXELS.pack('C*'))
    Model.new(model: model, wood: wood, red: red, image: image, chair: chair, table: table, table_top: table_top)
  end
end
