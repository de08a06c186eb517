# Sourced by the build scripts: compiles through ccache when it is installed,
# with one cache per machine beside the other cached builds, so that a second
# clone of the project (a CI machine's next run) compiles only what changed.
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/ccache   (QZ47_CCACHE_DIR overrides it)
# Sets ccache_options: the CMake options that put it in front of the compilers.
# QZ47_CCACHE=0 builds without it.
ccache_options=()
if [[ ${QZ47_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
    export CCACHE_DIR=${QZ47_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/ccache}
    # Paths under the source tree are hashed relative to it, and the build
    # folder's own path is left out, so that another clone at another path hits.
    export CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    export CCACHE_NOHASHDIR=1
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    ccache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
