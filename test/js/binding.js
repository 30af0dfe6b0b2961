// The installed binding as JavaScript code sees it.

test('the installed tree is read-only, hidden and permanent', () => {
    const paths = [[this, 'Ombix'], [Ombix, 'Collection'], [Ombix, 'List'], [Ombix, 'Results'],
                   [Ombix, 'Object'], [Ombix, 'Sync'], [Ombix.Sync, 'User'], [Ombix.Sync, 'Session']];
    for (const [owner, name] of paths) {
        const d = Object.getOwnPropertyDescriptor(owner, name);
        assert(d, name + ' is missing');
        assertEqual(d.writable || d.enumerable || d.configurable, false, name);
        assertEqual(typeof d.value, 'function', name);
        assertEqual(delete owner[name], false, 'delete ' + name);
    }
    assertEqual(Object.keys(this).indexOf('Ombix'), -1);
    for (const constructor of [Ombix, Ombix.List, Ombix.Results, Ombix.Sync.User]) {
        const d = Object.getOwnPropertyDescriptor(constructor, 'prototype');
        assertEqual(d.writable || d.enumerable || d.configurable, false, 'prototype');
    }
});

test('classes refuse to be called as functions', () => {
    assertThrows(() => Ombix(), 'Ombix cannot be called as a function');
    assertThrows(() => Ombix.Results(), 'Results cannot be called as a function');
    assertThrows(() => Ombix.List.call({}), 'List cannot be called as a function');
    assertThrows(() => new Ombix.List());
    assertEqual(typeof Ombix.List.call, 'function', 'function methods are inherited');
});

test('a thrown value crosses native code unchanged', () => {
    const thrown = {reason: 'ours'};
    let caught;
    try {
        callNative(() => { throw thrown; });
    } catch (e) {
        caught = e;
    }
    assert(caught === thrown, 'thrown === caught');
    assertThrows(() => callNative(), 'Invalid arguments: 1 expected, but 0 supplied.');
    assertThrows(() => callNative(5), "JS value must be of type 'function', got (5)");
});
