namespace tavrin::test {}
