from importlib.metadata import PackageNotFoundError, version

try:
    __version__: str = version("tessary")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"
