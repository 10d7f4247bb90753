/* The grammar of OSM sources. The actions drive the code generator directly;
   there is no syntax tree. Every symbol carries one int (a constant index, a
   label, an integer or a position). The behaviour of the language rests on
   the default resolution of the grammar's 102 shift/reduce and 70
   reduce/reduce conflicts (the build checks both counts): path suffixes bind
   inside their operand, a source that starts like a value is a value program,
   the binary '^' takes whatever follows it. */

%require "3.8"
%define api.prefix {KyrOmp_}
%define api.pure full
%define api.value.type {int}
%define api.location.type {KyrOmp_location}
%define parse.error custom
%locations
%initial-action { @$ = KyrOmp_location{factory->m_line, 1, factory->m_line, 1}; }
%parse-param {KyrOmpFactory* factory}
%lex-param {KyrOmpFactory* factory}



%code requires {
#include "KyrOmpFactory.h"
}

%code provides {
int KyrOmp_lex(int* lval, KyrOmp_location* location, KyrOmpFactory* factory);
void KyrOmp_error(KyrOmp_location* location, KyrOmpFactory* factory, const char* message);
}

%code {
#include "KyrVltTextStream.h"

#include <string>

// A fixed stack: deeper nesting ends the parse with "memory exhausted".
#define YYINITDEPTH 200
#define YYMAXDEPTH 200

// The span of the reduction; it is also the code generator's current
// location while the action runs.
#define YYLLOC_DEFAULT(Current, Rhs, N)                                                            \
    do {                                                                                           \
        if (N) {                                                                                   \
            (Current).first_line = YYRHSLOC(Rhs, 1).first_line;                                    \
            (Current).first_column = YYRHSLOC(Rhs, 1).first_column;                                \
            (Current).last_line = YYRHSLOC(Rhs, N).last_line;                                      \
            (Current).last_column = YYRHSLOC(Rhs, N).last_column;                                  \
        } else {                                                                                   \
            (Current).first_line = (Current).last_line = YYRHSLOC(Rhs, 0).last_line;               \
            (Current).first_column = (Current).last_column = YYRHSLOC(Rhs, 0).last_column;         \
        }                                                                                          \
        factory->set_location(Current);                                                            \
    } while (0)

#define F factory
}

/* Character tokens, then the named ones by number; this order is the order
   of the names in "expecting" lists. */
%token '{' '}' ',' '&' '[' '|' '+' '-' '*' '/' '%' '~' '!' '=' '\n' '(' ')' '^' ']' ':' ';' '#' '@'

%token OSMKNe 258 "!="
%token OSMKEq 259 "=="
%token OSMKLe 260 "<="
%token OSMKGe 261 ">="
%token OSMKLt 262 "<"
%token OSMKGt 263 ">"
%token OSMKCmp 264 "<=>"
%token OSMKAnd 265 "&&"
%token OSMKOr 266 "||"
%token OSMKShl 267 "<<"
%token OSMKShr 268 ">>"
%token OSMKW_this 269
%token CARRET 270
%token UMINUS 271
%token ADDRESS 272
%token OSMKDeref 273
%token OSMKW_new 274
%token OSMKW_document 275
%token OSMKW_container 276
%token OMP_version 277
%token OMPKW_case 278
%token OMPKW_default 279
%token OSMKW_catalog_manager 280
%token OSMKW_true 281
%token OSMKW_false 282
%token OSMKW_null 283
%token OSMKW_feature 284
%token OSMKW_block 285
%token OSMKW_external_link_meta_data 286
%token OSMKW_with 287
%token OSMKW_map 288
%token OSMKW_meta_data_definition 289
%token OSMKW_import 290
%token OSMKW_class 291
%token OSMKW_def 292
%token OSMKW_var 293
%token OSMKW_if 294
%token OSMKW_elif 295
%token OSMKW_else 296
%token OSMKW_while 297
%token OSMKW_return 298
%token OSMKW_break 299
%token OSMKW_continue 300
%token OSMKW_throw 301
%token OSMKW_try 302
%token OSMKW_catch 303
%token OSMKW_cast 304
%token OSMKW_as 305
%token OMPKW_del 306
%token OSMKW___facet__ 307
%token OSMKW___enum__ 308
%token OSMKW_metadata 309
%token OSMKId 310
%token OSMKNumber 311
%token OSMKDouble 312
%token OSMKString 313
%token OSMKBinary 314
%token OSMKConstant 315
%token OSMKUuid 316
%token OSMKFacet 317
%token OSMKKind 318
%token OSMKUrn 319

/* From the loosest to the tightest binding. */
%left "||"
%left "&&"
%right CARRET
%left '['
%left '|'
%left '&'
%right ADDRESS
%left "==" "!=" "<=>"
%left "<" ">" "<=" ">="
%left '+' '-'
%left '*' '/' '%'
%right UMINUS '~' '!'
%left OSMKDeref
%right OSMKW_new
%left '(' OSMKFacet

%%

omp_program
    : { $$ = F->bootstrap_program(); } omp { F->finish_progam($1); }
    ;

optional_omp
    : %empty
    | omp
    ;

omp
    : OMP_version '=' OSMKNumber '\n' { F->set_version($3); }
    | feature_in_context
    | optional_omp omp_item
    | value { F->return_value(); }
    ;

omp_item
    : metadata_block
    | early_block
    | feature
    | document
    | control_or_statement
    ;

id
    : OSMKId { F->addCodop(RTE_Pushc, $1); }
    ;

statements
    : %empty
    | statements control_or_statement
    ;

body
    : begin_block statements end_block
    ;

deferred
    : %empty { $$ = F->beginDeferred(); }
    ;

deferred_body
    : deferred body { F->endDeferred($1); }
    ;

begin_block
    : '{'
    ;

end_block
    : '}' optional_end
    ;

optional_end
    : %empty
    | optional_end '\n'
    ;

document
    : OSMKW_document this_id facet_bag { F->callFrame("__new_document__", 2); } body { F->end(); }
    ;

container
    : OSMKW_container this_id facet_bag { F->callFrame("__new_container__", 2); } body { F->end(); }
    ;

option_id
    : OSMKId { F->addCodop(RTE_Pushc, $1); }
    | %empty { F->addCodop(RTE_Pushn); }
    ;

early_block_header
    : OSMKW_block this_id facet_bag { F->callFrame("__new_early_block__", 2); $$ = F->beginDeferred(); }
    ;

early_block
    : early_block_header early_block_body
      { F->addCodop(RTE_This); F->voidCall("__end_early_block__", 0); F->endDeferred($1); }
    ;

early_block_body
    : begin_block early_block_defs end_block
    ;

early_block_defs
    : %empty
    | early_block_defs early_block_def end
    | early_block_defs end
    ;

early_block_def
    : this_kind id facet_bag { F->voidCall("__add_early_slot__", 3); }
    | path { F->addCodop(RTE_AddSp, -1); }
    ;

this_kind
    : { F->addCodop(RTE_This); } kind
    ;

value
    : '(' value ')' { $$ = $2; }
    | value OSMKFacet { $$ = F->patchGetFacet($1, $2); }
    | value '+' value { F->addCodop(RTE_Add); }
    | value '-' value { F->addCodop(RTE_Sub); }
    | value '/' value { F->addCodop(RTE_Div); }
    | value '*' value { F->addCodop(RTE_Mul); }
    | value '%' value { F->addCodop(RTE_Mod); }
    | '-' value %prec UMINUS { F->addCodop(RTE_Neg); }
    | value '|' value { F->addCodop(RTE_BOr); }
    | value '&' value { F->addCodop(RTE_BAnd); }
    | value '^' value { F->addCodop(RTE_BXor); }
    | '~' value { F->addCodop(RTE_BNot); }
    | value "!=" value { F->addCodop(RTE_Ne); }
    | value "==" value { F->addCodop(RTE_Eq); }
    | value "<=" value { F->addCodop(RTE_Le); }
    | value ">=" value { F->addCodop(RTE_Ge); }
    | value "<" value { F->addCodop(RTE_Lt); }
    | value ">" value { F->addCodop(RTE_Gt); }
    | value "<=>" value { F->addCodop(RTE_Cmp); }
    | OSMKW_new value { F->addCodop(RTE_New); }
    | OSMKW_new '[' value ']' value { F->addCodop(RTE_Newv); }
    | '!' value { F->addCodop(RTE_LNot); }
    | value "&&" { F->addRel(RTE_LAnd, $2); } value { F->defLabel($2); $$ = $2; }
    | value "||" { F->addRel(RTE_LOr, $2); } value { F->defLabel($2); $$ = $2; }
    | '^' value %prec CARRET { F->addCodop(RTE_Father); }
    | OSMKString { $$ = F->addCodop(RTE_Pushc, $1); }
    | OSMKW_true { F->addCodop(RTE_Pusht); }
    | OSMKW_false { F->addCodop(RTE_Pushf); }
    | OSMKW_null { F->addCodop(RTE_Pushn); }
    | OSMKNumber { F->addCodop(RTE_Pushi, $1); }
    | OSMKDouble { F->addCodop(RTE_Pushd, 0); }
    | OSMKConstant { $$ = F->addCodop(RTE_Pushc, $1); }
    | path { $$ = F->pc(); }
    | binary { $$ = F->pc(); }
    | '[' optional_end values optional_end ']' { $$ = F->pc(); }
    | '[' ']' { F->addCodop(RTE_NewList); }
    | '{' dict '}' { $$ = F->pc(); }
    | '&' value %prec ADDRESS { $$ = F->patchGetReference(); }
    | value OSMKDeref OSMKId { F->addCodop(RTE_GetAttr, $3); }
    | value '[' value ']' { F->addCodop(RTE_GetItem); }
    | value '(' { $$ = F->patchCall(); } args ')' { $$ = F->endPatchCall($3, $4); }
    | OSMKW_cast value OSMKW_as kind_def { F->addCodop(RTE_Coerce); }
    | OSMKUuid { F->addCodop(RTE_Pushc, $1); }
    ;

value_for_facet
    : value { F->patch_value_for_facet(); }
    | kind
    ;

kind
    : OSMKKind { F->addCodop(RTE_Pushc, $1); }
    ;

values_tuple
    : '(' optional_values ')'
    ;

optional_values
    : %empty { F->addCodop(RTE_Pushn); }
    | values
    ;

dict
    : { F->addCodop(RTE_NewFacetBag); } dict_values
    ;

dict_values
    : dict_items
    | %empty
    ;

dict_atom
    : OSMKString ':' value { F->addCodop(RTE_AddFacet, $1); }
    ;

dict_items
    : dict_atom
    | dict_items ',' dict_atom
    ;

values
    : value { F->addCodop(RTE_NewListAppend, 0); }
    | values comma value { F->addCodop(RTE_Append, 0); }
    ;

comma
    : ','
    | comma '\n'
    ;

end
    : ';'
    | '\n'
    ;

binary
    : OSMKBinary { F->addCodop(RTE_Pushc, $1); }
    ;

feature
    : feature_scope deferred_body
    ;

feature_scope
    : feature_def
    | feature_with
    ;

feature_with
    : OSMKW_with value { F->addCodop(RTE_NewWith); }
    ;

feature_in_context
    : OSMKW_map { F->addCodop(RTE_CreateInContext); } body { F->end(); }
    ;

tagged_feature
    : '#' OSMKNumber '=' feature_def { F->addCodop(RTE_StByTag, $2); } deferred_body
    ;

feature_def
    : OSMKW_feature this_id unscopedInstance reference facet_bag
      { F->beginDeferredNewFeature(); F->callFrame("__new_feature__", 5); }
    ;

reference
    : %empty { F->addCodop(RTE_Pushn); }
    | path
    | '(' value ')'
    ;

unscopedInstance
    : %empty { F->addCodop(RTE_Pushf); }
    | '#' OSMKNumber { F->addCodop(RTE_Pushi, $2); }
    ;

begin_set_facet_value
    : %empty { $$ = F->BeginAddFacetToBag(); }
    ;

statement
    : attr_def
    | early_add_attr
    | attr_def '=' { F->addCodop(RTE_This); } value { F->setValue($1); }
    | effective_construct
    | begin_set_facet_value OSMKFacet '=' value_for_facet { F->EndAddFacetToBag($1, $2); }
    | path OSMKFacet '=' { F->addCodop(RTE_Pushc, $2); } value { F->patchSet($1, $2, 0); }
    | path '=' value { F->patchSet($1, KyrOmpNoFacet, 0); }
    | path "<<" value { F->patchSet($1, KyrOmpNoFacet, 1); }
    | path { F->addCodop(RTE_AddSp, -1); }
    | OSMKW_break { F->addRel(RTE_Break, F->loop() + 1); }
    | OSMKW_continue { F->addRel(RTE_Continue, F->loop()); }
    | OSMKW_return value { F->addCodop(RTE_Ret); }
    | OSMKW_throw id values_tuple { F->addCodop(RTE_Throw2); }
    | OSMKW_throw id { F->addCodop(RTE_Throw); }
    | OSMKW_catalog_manager this_id option_id { F->call("__open_catalog__", 2); }
    | %empty
    ;

effective_construct
    : OMPKW_case this_id ':' effective_action { F->voidCall("__set_effective_action__", 4); }
    | OMPKW_del OMPKW_case this_id ':' effective_del_action { F->voidCall("__del_effective_action__", 3); }
    ;

effective_action
    : OSMKFacet '=' { F->addCodop(RTE_Pushn); F->addCodop(RTE_Pushc, $1); } value_for_facet
    | id OSMKFacet '=' { F->addCodop(RTE_Pushc, $2); } value
    | id '=' { F->addCodop(RTE_Pushn); } value
    ;

effective_del_action
    : OSMKFacet { F->addCodop(RTE_Pushn); F->addCodop(RTE_Pushc, $1); }
    | id OSMKFacet { F->addCodop(RTE_Pushc, $2); }
    | id { F->addCodop(RTE_Pushn); }
    ;

control_or_statement
    : if_stmt
    | while_stmt
    | try
    | statement end
    | error end { yyerrok; }
    | method_definition
    | OSMKW_import OSMKId { F->addCodop(RTE_Import, $2); }
    | omp_class
    | container
    | feature
    | facet_definition
    | enum_definition
    | metadata_block
    | OSMKW_meta_data_definition body
    | tagged_feature
    ;

if_stmt
    : elif_stmt { F->defLabel($1); }
    | elif_stmt OSMKW_else { F->addCodop(RTE_Else); } body { F->defLabel($1); }
    ;

elif_stmt
    : OSMKW_if '(' value ')' { F->addRel(RTE_If, $1 + 1); } body
      { F->addRel(RTE_Jend, $1); F->defLabel($1 + 1); $$ = $1; }
    | elif_stmt OSMKW_elif '(' value ')' { F->addRel(RTE_Elif, $2); } body
      { F->addRel(RTE_Jend, $1); F->defLabel($2); $$ = $1; }
    ;

while_stmt
    : OSMKW_while { F->defLabel($1); } '(' value ')' { F->addRel(RTE_While, $1 + 1); } body
      { F->addRel(RTE_Jend, $1); F->defLabel($1 + 1); $$ = $1; }
    ;

try_stmt
    : OSMKW_try { F->addRel(RTE_Try, $1 + 1); } body
      { F->addRel(RTE_Resume, $1); F->defLabel($1 + 1); $$ = $1; }
    | try_stmt OSMKW_catch '(' id ')' { F->addRel(RTE_Catch, $2); } body
      { F->addRel(RTE_Jend, $1); F->defLabel($2); $$ = $1; }
    ;

try
    : try_stmt { F->addCodop(RTE_Throw); F->defLabel($1); }
    ;

attr_def
    : add_attribute facet_bag { $$ = F->add_def_attr($1); }
    ;

metadata_block
    : OSMKW_external_link_meta_data this_id { F->callFrame("__new_external_link_meta_data__", 1); }
      begin_block md_defs end_block { F->end("__end_external_link_meta_data__"); }
    | OSMKW_metadata this_id { F->callFrame("__new_metadata__", 1); } body { F->end(); }
    ;

md_defs
    : %empty
    | md_defs md_def
    ;

md_def
    : end
    | this_id OSMKDeref id '=' value end { F->voidCall("__set_metadata__", 3); }
    ;

this_id
    : OSMKId { F->addCodop(RTE_This); F->addCodop(RTE_Pushc, $1); }
    ;

early_add_attr
    : OSMKW_block this_id id facet_bag { F->voidCall("__add_early_attribute__", 3); }
    ;

facet_bag
    : one_facet_bag { if ($1 == 0) F->addCodop(RTE_Pushn); }
    ;

one_facet_bag
    : %empty { $$ = F->add_facet_bag_if_cmt(); }
    | one_facet_bag OSMKFacet { if ($1 == 0) F->addCodop(RTE_NewFacetBag); } optional_facet_value
      { F->addCodop($4 == 1 ? RTE_AddFacet : RTE_AddFacett, $2); $$ = 1; }
    ;

optional_facet_value
    : %empty { $$ = 0; }
    | '(' value_for_facet ')' { $$ = 1; }
    ;

ipath
    : OSMKUuid '@' OSMKId { $$ = F->loadInstanceUUID($1, $3); }
    | scoped_id
    | OSMKId '#' OSMKNumber scope_list { $$ = F->loadInstance($1, $3, $4); }
    | OSMKW_this { F->addCodop(RTE_This); }
    | ipath OSMKDeref OSMKId { F->addCodop(RTE_GetAttr, $3); }
    | ipath '[' { $$ = F->patchIndex(); } value ']' { F->endPatchIndex($3); }
    | ipath '(' { $$ = F->patchCall(); } args ')' { F->endPatchCall($3, $4); }
    ;

path
    : ipath { $$ = F->pc(); }
    | xml_path { $$ = F->pc(); }
    ;

xml_path
    : '#' OSMKNumber { F->addCodop(RTE_LdByTag, $2); }
    | urn_path { if ($1 == 1) F->CoerceUrnList(); }
    ;

urn_path
    : OSMKUrn { F->addCodop(RTE_LdByUrn, $1); $$ = 0; }
    | urn_path OSMKUrn
      {
          if ($1 == 0) F->addCodop(RTE_NewListAppend, 0);
          F->addCodop(RTE_LdByUrn, $2);
          F->addCodop(RTE_Append, 0);
          $$ = 1;
      }
    ;

scoped_id
    : OSMKId scope_list { $$ = F->loadInstance($1, 0, $2); }
    ;

scope_list
    : %empty { $$ = 0; }
    | '@' OSMKId scope_list
      {
          if ($3 == 0) F->addCodop(RTE_Pushf);
          F->addCodop(RTE_PushScope, $2);
          $$ = $3 + 1;
      }
    ;

args
    : args_values { $$ = $1; }
    | %empty { $$ = 0; }
    ;

args_values
    : value { $$ = 1; }
    | args_values comma value { $$ = $1 + 1; }
    ;

kind_def
    : kind
    | scoped_id
    ;

add_attribute
    : kind_def OSMKId { $$ = $2; }
    | OSMKW_var kind_def OSMKId { $$ = $3; }
    ;

omp_class
    : omp_class_header body { F->end_class(); }
    ;

omp_class_header
    : OSMKW_class id omp_super { F->add_class($2); }
    ;

omp_super
    : %empty { F->addCodop(RTE_Pushn); }
    | kind_def
    ;

method_definition
    : OSMKW_def OSMKId '(' { F->start_def_prolog($2); } methode_definition_suite
    | OSMKW_def OSMKId '=' OSMKId '@' OSMKId { F->DefMetaDeclaredMethod($2, $4, $6); }
    ;

methode_definition_suite
    : def_parms begin_block statements '}' { F->end_def_epilog(); }
    ;

def_parms
    : parms ')'
    | ')'
    ;

parms
    : OSMKId { F->add_parm($1); }
    | parms comma OSMKId { F->add_parm($3); }
    ;

facet_definition
    : OSMKW___facet__ { F->addCodop(RTE_This); } kind_def id facet_bag { } { F->voidCall($1, 3); }
    ;

enum_value
    : OSMKId { F->addCodop(RTE_Pushn); F->addCodop(RTE_AddFacet, $1); }
    | OSMKId '=' value { F->addCodop(RTE_AddFacet, $1); }
    ;

enum_values
    : enum_value
    | enum_values comma enum_value
    ;

enum_definition
    : OSMKW___enum__ this_id facet_bag '{' { F->addCodop(RTE_NewFacetBag); } enum_values '}'
      { F->voidCall($1, 3); }
    ;

%%

// Token names of the messages: $end, $undefined, the named tokens without
// their double quotes, character tokens in single quotes.
static std::string TokenName(yysymbol_kind_t symbol)
{
    if (symbol == YYSYMBOL_YYEOF) return "$end";
    if (symbol == YYSYMBOL_YYUNDEF) return "$undefined";
    std::string name = yysymbol_name(symbol);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return name;
}

// "syntax error, unexpected X", and ", expecting A" " or B"... when at most
// four tokens could be shifted.
static int yyreport_syntax_error(const yypcontext_t* context, KyrOmpFactory* factory)
{
    const yysymbol_kind_t lookahead = yypcontext_token(context);
    if (lookahead == YYSYMBOL_YYEMPTY) {
        KyrOmp_error(yypcontext_location(context), factory, "syntax error");
        return 0;
    }
    std::string message = "syntax error, unexpected ";
    message += TokenName(lookahead);
    yysymbol_kind_t expected[4];
    const int count = yypcontext_expected_tokens(context, expected, 4);
    for (int i = 0; i < count; ++i) {
        message += i == 0 ? ", expecting " : " or ";
        message += TokenName(expected[i]);
    }
    KyrOmp_error(yypcontext_location(context), factory, message.c_str());
    return 0;
}
