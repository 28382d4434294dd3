"""matplotlib's backend for document chunks (chunks.py): Agg, which draws
without a window, with a show() that hands the open figures to the running
chunk and new figures sized by the chunk's fig.width and fig.height unless
user code gives a size. Outside a chunk, show() does nothing, as Agg's.

matplotlib imports it by the name chunks.BACKEND; it is never loaded
before user code imports matplotlib.
"""

from matplotlib.backend_bases import FigureManagerBase as FigureManager
from matplotlib.backends.backend_agg import FigureCanvasAgg as FigureCanvas

from . import chunks

__all__ = ["FigureCanvas", "FigureManager", "new_figure_manager", "show"]


def new_figure_manager(num, *args, FigureClass=None, **kwargs):
    from matplotlib.figure import Figure
    chunk = chunks.current
    if chunk is not None and kwargs.get("figsize") is None:
        kwargs["figsize"] = (chunk.width, chunk.height)
    figure = (FigureClass or Figure)(*args, **kwargs)
    return FigureManager(FigureCanvas(figure), num)


def show(*args, **kwargs):
    chunk = chunks.current
    if chunk is not None:
        chunk.save_open_figures()
