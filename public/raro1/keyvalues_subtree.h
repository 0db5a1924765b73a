// Where a KeyValues node stands relative to a tree: for operations that free part of a tree while a
// node they were handed may lie inside it.
#pragma once

class KeyValues;

// True when pNode is pRoot itself or lies anywhere below it (peers of pRoot are not searched).
bool KeyValuesSubtreeHolds( const KeyValues *pRoot, const KeyValues *pNode );
