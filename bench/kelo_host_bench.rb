# The start that the host benchmarks share: the stand-in host and the benchmark's C++ floor
# from the build folder, then the plug-in, initialised on a main script of its own in a
# scratch folder (with a private XDG_DATA_HOME), as the host would load it.
require 'fileutils'
require 'tmpdir'

module Kelo; end

# A folder of the process's own in $TMPDIR, removed with everything in it when the process
# ends. The removal is registered first, so that it runs after every at_exit registered later
# (by the plug-in or the main script), which may still write into it.
def bench_scratch_folder(name)
  folder = Dir.mktmpdir(name)
  at_exit { FileUtils.rm_rf(folder) }
  folder
end

# name: the prefix of the scratch folder; floor: the bench-tools extension to load;
# main_source: what the main script defines before the plug-in looks at it.
def start_kelo_host(name, floor, main_source)
  build = File.expand_path(ENV.fetch('KELO_BUILD_DIR'))
  $LOAD_PATH.unshift(File.join(build, 'bin'), File.join(build, 'bin', 'host-api'))
  require 'sketchup_standin'
  require File.join(build, 'bench-tools', floor)
  start_kelo_plugin(name, main_source)
  build
end

# The plug-in (found on the load path) initialised on a main script in a scratch folder of
# the process's own, which also holds its XDG_DATA_HOME.
def start_kelo_plugin(name, main_source)
  require 'KfS2017'
  scratch = bench_scratch_folder(name)
  ENV['XDG_DATA_HOME'] = File.join(scratch, 'data')
  FileUtils.mkdir_p(ENV['XDG_DATA_HOME'])
  File.write(File.join(scratch, 'main.rb'), main_source)
  Kelo.init(File.join(scratch, 'main.rb'))
end
