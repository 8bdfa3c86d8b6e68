// The class layer's instances take only the members their class has: a misspelt field
// (p.disp_traget = 5) raises AttributeError instead of becoming a new attribute while the command
// runs with the field's default. A Python subclass of an exposed class is the caller's own class
// and takes new attributes as any Python class does.

%pythoncode %{
_qv_settable = {}


def _qv_setattr(self, name, value):
    cls = type(self)
    if cls.__module__ != __name__:
        object.__setattr__(self, name, value)
        return
    settable = _qv_settable.get(cls)
    if settable is None:
        settable = frozenset(["this"] + [member for member in dir(cls)
                                         if isinstance(getattr(cls, member, None), property)])
        _qv_settable[cls] = settable
    if name in settable:
        object.__setattr__(self, name, value)
        return
    # name and obj let the interpreter suggest the member meant ("Did you mean: 'disp_target'?").
    raise AttributeError("'%s' object has no attribute '%s'" % (cls.__name__, name), name=name, obj=self)


for _qv_class in list(globals().values()):
    if isinstance(_qv_class, type) and _qv_class.__module__ == __name__ and "thisown" in vars(_qv_class):
        _qv_class.__setattr__ = _qv_setattr
del _qv_class
%}
