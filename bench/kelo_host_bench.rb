# The start that the host benchmarks share: the stand-in host and the benchmark's C++ floor
# from the build folder, then the plug-in, initialised on a main script of its own in a
# scratch folder (with a private XDG_DATA_HOME), as the host would load it.
require 'tmpdir'

module Kelo; end

# name: the prefix of the scratch folders; floor: the bench-tools extension to load;
# main_source: what the main script defines before the plug-in looks at it.
def start_kelo_host(name, floor, main_source)
  build = File.expand_path(ENV.fetch('KELO_BUILD_DIR'))
  $LOAD_PATH.unshift(File.join(build, 'bin'), File.join(build, 'bin', 'host-api'))
  require 'sketchup_standin'
  require File.join(build, 'bench-tools', floor)
  require 'KfS2017'
  ENV['XDG_DATA_HOME'] = Dir.mktmpdir(name)
  folder = Dir.mktmpdir("#{name}-main")
  File.write(File.join(folder, 'main.rb'), main_source)
  Kelo.init(File.join(folder, 'main.rb'))
  build
end
